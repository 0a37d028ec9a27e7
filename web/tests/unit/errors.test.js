import { test } from 'node:test';
import assert from 'node:assert/strict';
import { formatErrorWith } from '../../src/lib/errors.js';
import { translateIn } from '../../src/lib/i18n/core.js';

test('failures become the kind text, with a detail in parentheses', () => {
  const en = (key) => translateIn('en', key);
  const it = (key) => translateIn('it', key);
  const cases = [
    [{ kind: 'InvalidCredentials' }, 'Invalid email or password.'],
    [{ kind: 'MfaRequired' }, 'Two-factor authentication required (not supported in this version).'],
    [{ kind: 'NoSession' }, 'No active session.'],
    [{ kind: 'Network', detail: 'timed out' }, 'Network error. Check your connection. (timed out)'],
    [{ kind: 'Io', detail: 'disk full' }, 'Unexpected error. (disk full)'],
    [{ kind: 'Db', detail: 'locked' }, 'Unexpected error. (locked)'],
    [{ kind: 'FolderNotFound', detail: '/x/y' }, 'Folder not found: it may have been moved or deleted. (/x/y)'],
    [{ kind: 'Whatever' }, 'Unexpected error.'],
    [{ kind: 'toString' }, 'Unexpected error.'],
    [{ kind: 'Backend', detail: 42 }, 'Unexpected response from the backend.'],
    ['nessun aggiornamento pronto da installare', 'nessun aggiornamento pronto da installare'],
    [{ kind: 'Update', detail: 'no_space' }, /^The update was not installed: the disk is full\./],
    [{ kind: 'Update', detail: 'not_own_folder' }, /cannot replace its own folder\. Install the new version the way/],
    [{ kind: 'Update', detail: 'not_verified' }, /did not pass its checks\. It is downloaded again/],
    [{ kind: 'Update', detail: 'not_started' }, /the new version did not start\. This version stays in use/],
    [{ kind: 'Update', detail: 'none_ready' }, /^No update is ready to install\./],
    [{ kind: 'Update', detail: 'toString' }, /^The update was not installed\. This version stays in use/],
    [{ kind: 'Update' }, /^The update was not installed\. This version stays in use/],
    [null, 'Unexpected error.'],
    [7, 'Unexpected error.'],
    [{ detail: 'x' }, 'Unexpected error.'],
    [{ kind: 3 }, 'Unexpected error.']
  ];
  for (const [failure, expected] of cases) {
    if (expected instanceof RegExp) assert.match(formatErrorWith(en, failure), expected, JSON.stringify(failure));
    else assert.equal(formatErrorWith(en, failure), expected, JSON.stringify(failure));
  }
  assert.match(formatErrorWith(it, { kind: 'Update', detail: 'no_space' }), /^L'aggiornamento non è stato installato: il disco è pieno/);
  assert.equal(formatErrorWith(it, { kind: 'Keychain', detail: 'd' }), 'Archiviazione sicura non disponibile. (d)');
});
