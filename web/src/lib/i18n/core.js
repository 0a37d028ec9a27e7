// Text lookup without any page state, so that it can be used and tested on its own.
import { TABLES } from './texts.js';
import { isolateControls } from '../bidi.js';

export const SUPPORTED_LOCALES = ['it', 'en', 'es', 'fr', 'de'];

/** Shown in the language choice under their own names, never translated. */
export const LANGUAGE_NAMES = {
  it: 'Italiano',
  en: 'English',
  es: 'Español',
  fr: 'Français',
  de: 'Deutsch'
};

/** Exact, case-sensitive match: "IT" and "it-IT" are not supported codes. */
export function isSupported(code) {
  return typeof code === 'string' && code !== '' && SUPPORTED_LOCALES.includes(code);
}

function own(table, key) {
  return table !== undefined && Object.prototype.hasOwnProperty.call(table, key) ? table[key] : undefined;
}

/** The text of a key in a language, else in English, else the key itself. */
export function lookup(lang, key) {
  return own(TABLES[lang], key) ?? own(TABLES.en, key) ?? key;
}

/**
 * Fills "{name}" placeholders from `values`, one value after the other: a value's own text is
 * not searched again for its placeholder, but a later value sees what earlier ones brought in.
 */
export function fill(text, values) {
  if (values === undefined || values === null) return text;
  let out = text;
  for (const [name, value] of Object.entries(values)) {
    if (value === undefined || value === null) continue;
    out = out.split(`{${name}}`).join(isolateControls(String(value)));
  }
  return out;
}

// A counted text ({n}) may have a form of its own for a plural category of its language (the
// key with "#one", ...); without one, the key's own text, which is the plural form, is used.
function counted(lang, key, n) {
  if (typeof n !== 'number' || !Number.isFinite(n) || !isSupported(lang)) return undefined;
  const category = new Intl.PluralRules(lang).select(n);
  return own(TABLES[lang], `${key}#${category}`);
}

export function translateIn(lang, key, values) {
  return fill(counted(lang, key, values?.n) ?? lookup(lang, key), values);
}

/** The code when supported, else the web view's language (first two letters), else English. */
export function pickLocale(code, viewLanguage) {
  if (isSupported(code)) return code;
  const tag = typeof viewLanguage === 'string' && viewLanguage !== '' ? viewLanguage : 'en';
  const two = tag.slice(0, 2).toLowerCase();
  return isSupported(two) ? two : 'en';
}

/** Label of a backend value ("status." or "tipo." area); an unknown value is shown as it came. */
export function labelIn(lang, area, value) {
  const key = `${area}.${value}`;
  const text = translateIn(lang, key);
  return text === key ? value : text;
}
