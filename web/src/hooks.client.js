/** Uncaught router errors go to the web view's console and nowhere else. */
export function handleError({ error }) {
  console.error(error);
}
