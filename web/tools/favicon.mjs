// Renders the page icon (128 px RGBA PNG) from the program's icon drawing before each build.
// The icon drawing lives in ../icons; the page's own logo stands in while it is absent.
import { execFileSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { dirname, join, relative } from 'node:path';

const web = join(dirname(fileURLToPath(import.meta.url)), '..');
const candidates = [join(web, '..', 'icons', 'icon.svg'), join(web, 'static', 'logo.svg')];
const source = candidates.find((p) => existsSync(p));
const out = join(web, 'static', 'favicon.png');

execFileSync('rsvg-convert', ['--width', '128', '--height', '128', '--format', 'png', '--output', out, source], {
  stdio: 'inherit'
});
console.log(`favicon.png from ${relative(web, source)}`);
