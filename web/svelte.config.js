import adapter from '@sveltejs/adapter-static';

/** @type {import('@sveltejs/kit').Config} */
export default {
  kit: {
    // The shell serves these files from its own origin; a missing path gets index.html.
    adapter: adapter({ pages: 'build', assets: 'build', fallback: undefined, precompress: false, strict: true }),
    paths: { base: '', relative: false },
    router: { type: 'pathname' },
    output: { bundleStrategy: 'split' }
  }
};
