import { test } from 'node:test';
import assert from 'node:assert/strict';
import { relativeToRoot, parentFolder, formatTimestamp, uniqueKeys } from '../../src/lib/paths.js';

test('paths below the root folder are shortened, others shown whole', () => {
  const cases = [
    ['c:\\data\\lab\\2024\\05\\AB123', 'C:/Data/Lab/', '2024\\05\\AB123'],
    ['C:\\Data\\Lab', 'C:/Data/Lab/', 'C:\\Data\\Lab'],
    ['C:\\Data\\Lab\\', 'C:\\Data\\Lab', 'C:\\Data\\Lab'],
    ['D:\\Other', 'C:/Data/Lab/', 'D:\\Other'],
    ['C:\\Data\\Labs\\x', 'C:\\Data\\Lab', 'C:\\Data\\Labs\\x'],
    ['C:/mixed\\a/b', '', 'C:\\mixed\\a\\b'],
    // a path written with slashes only keeps them
    ['/home/lab/Mevrano/2024/05/J1', '/home/lab/Mevrano', '2024/05/J1'],
    ['/home/lab/Mevrano', '/home/lab/Mevrano/', '/home/lab/Mevrano'],
    ['/srv/other/x', '/home/lab/Mevrano', '/srv/other/x'],
    ['/home/lab/Mevrano/x', '', '/home/lab/Mevrano/x']
  ];
  for (const [path, root, expected] of cases) assert.equal(relativeToRoot(path, root), expected, `${path} in ${root}`);
});

test('the parent folder drops the last part', () => {
  const cases = [
    ['C:\\a\\b\\file.stl', 'C:\\a\\b'],
    ['/home/lab/out/file.pdf', '/home/lab/out'],
    ['file.stl', 'file.stl'],
    ['C:\\a\\b\\', 'C:\\a\\b'],
    ['a/b\\c', 'a/b']
  ];
  for (const [path, expected] of cases) assert.equal(parentFolder(path), expected, path);
});

test('timestamps in local form, other texts unchanged', () => {
  const at = '2024-05-03T10:15:00+00:00';
  assert.equal(formatTimestamp(at), new Date(Date.UTC(2024, 4, 3, 10, 15)).toLocaleString());
  assert.equal(formatTimestamp('yesterday'), 'yesterday');
  assert.equal(formatTimestamp(''), '');
  assert.equal(formatTimestamp(null), '');
});

test('list keys stay unique when rows repeat a key', () => {
  const rows = [{ k: '—' }, { k: 'A' }, { k: '—' }, { k: '—' }, { k: '—#2' }];
  const keys = uniqueKeys(rows, (r) => r.k);
  assert.equal(new Set(keys).size, rows.length);
  assert.deepEqual(keys.slice(0, 2), ['—', 'A']);
});
