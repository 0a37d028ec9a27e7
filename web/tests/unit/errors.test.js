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
    [null, 'Unexpected error.'],
    [7, 'Unexpected error.'],
    [{ detail: 'x' }, 'Unexpected error.'],
    [{ kind: 3 }, 'Unexpected error.']
  ];
  for (const [failure, expected] of cases) assert.equal(formatErrorWith(en, failure), expected, JSON.stringify(failure));
  assert.equal(formatErrorWith(it, { kind: 'Keychain', detail: 'd' }), 'Archiviazione sicura non disponibile. (d)');
});
