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

// Why an update was not installed (the detail of an Update failure), with what can still be done.
const UPDATE_KEYS = {
  no_space: 'update.noSpace',
  not_own_folder: 'update.notOwnFolder',
  not_verified: 'update.notVerified',
  not_started: 'update.notStarted',
  none_ready: 'update.noneReady'
};

/** Whether a command's failure is an update that was not installed. */
export function isUpdateFailure(failure) {
  return failure !== null && typeof failure === 'object' && failure.kind === 'Update';
}

/**
 * An AppError object gives its kind's text (unknown kinds, Io and Db among them, the
 * unexpected-error text) with its detail in parentheses; a plain text is shown unchanged.
 */
export function formatErrorWith(translate, failure) {
  if (isUpdateFailure(failure)) {
    const code = typeof failure.detail === 'string' ? failure.detail : '';
    return translate(Object.prototype.hasOwnProperty.call(UPDATE_KEYS, code) ? UPDATE_KEYS[code] : 'update.failed');
  }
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
