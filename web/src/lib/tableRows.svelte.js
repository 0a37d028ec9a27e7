// What the job table and the partner table share: the page of rows shown for the measured
// table height, and the row's keyboard and folder-button handling.
import { rowsPerPage, pageCount, validIndex, pageRows } from './paging.js';

// rows() gives the table's rows, paging() its kept state ({ height, index }). The kept index
// is put back in range whenever the rows or the height change.
export function pagedRows(rows, paging) {
  const perPage = $derived(rowsPerPage(paging().height));
  const pages = $derived(pageCount(rows().length, perPage));
  const index = $derived(validIndex(paging().index, pages));
  const shown = $derived(pageRows(rows(), index, perPage));

  $effect(() => {
    if (paging().index !== index) paging().index = index;
  });

  return {
    get pages() {
      return pages;
    },
    get index() {
      return index;
    },
    get shown() {
      return shown;
    }
  };
}

// Enter or Space on a focused row opens it, as a click does.
export function openOnKey(event, open) {
  if (event.key === 'Enter' || event.key === ' ') {
    event.preventDefault();
    open();
  }
}

// A button inside a clickable row acts alone: the row does not open as well.
export function clickInsideRow(event, act) {
  event.stopPropagation();
  act();
}
