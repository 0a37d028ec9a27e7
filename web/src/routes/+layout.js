// The whole page is built in the client; the build emits one static entry document.
export const ssr = false;
export const prerender = true;
