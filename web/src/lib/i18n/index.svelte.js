// The page's current language and the lookups that every view uses.
import { translateIn, pickLocale, labelIn } from './core.js';

export { SUPPORTED_LOCALES, LANGUAGE_NAMES, isSupported } from './core.js';

const current = $state({ lang: 'en' });

/** Reads the reactive language, so every text shown through it follows a change at once. */
export function translate(key, values) {
  return translateIn(current.lang, key, values);
}

export function currentLocale() {
  return current.lang;
}

function viewLanguage() {
  return typeof navigator !== 'undefined' && typeof navigator.language === 'string' ? navigator.language : '';
}

export function resolveLocale(code) {
  current.lang = pickLocale(code, viewLanguage());
}

export function setLocale(code) {
  current.lang = code;
}

export function statusLabel(value) {
  return labelIn(current.lang, 'status', value);
}

export function typeLabel(value) {
  return labelIn(current.lang, 'tipo', value);
}
