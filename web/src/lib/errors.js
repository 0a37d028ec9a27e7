// The text a view shows for a failed command.

import { isolateControls } from './bidi.js';

const KIND_KEYS = {
  Network: 'error.network',
  InvalidCredentials: 'error.invalidCredentials',
  MfaRequired: 'error.mfa',
  NoSession: 'error.noSession',
  Unauthorized: 'error.unauthorized',
  Keychain: 'error.keychain',
  Backend: 'error.backend',
  FolderNotFound: 'error.folderNotFound'
};

/**
 * An AppError object gives its kind's text (unknown kinds, Io and Db among them, the
 * unexpected-error text) with its detail in parentheses; a plain text is shown unchanged.
 */
export function formatErrorWith(translate, failure) {
  if (failure !== null && typeof failure === 'object' && typeof failure.kind === 'string') {
    const key = Object.prototype.hasOwnProperty.call(KIND_KEYS, failure.kind)
      ? KIND_KEYS[failure.kind]
      : 'error.unexpected';
    const text = translate(key);
    return typeof failure.detail === 'string' ? `${text} (${isolateControls(failure.detail)})` : text;
  }
  if (typeof failure === 'string') return isolateControls(failure);
  return translate('error.unexpected');
}

// The reasons the native side gives for a root folder it refuses (`root_dir <reason>: <path>`).
const ROOT_REFUSALS = { file: 'settings.rootIsFile', create: 'settings.rootNotCreatable', write: 'settings.rootNotWritable' };

/** The text of a refused root folder, in the page's language; null for any other failure. */
export function rootRefusalWith(translate, failure) {
  if (failure === null || typeof failure !== 'object' || failure.kind !== 'Io' || typeof failure.detail !== 'string') {
    return null;
  }
  const m = /^root_dir (file|create|write): ([\s\S]*)$/.exec(failure.detail);
  return m ? translate(ROOT_REFUSALS[m[1]], { path: isolateControls(m[2]) }) : null;
}
