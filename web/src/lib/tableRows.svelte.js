// What the job table and the partner table share: the page of rows shown for the measured
// table height, and the row's keyboard and folder-button handling.
import { rowsPerPage, pageCount, validIndex, pageRows } from './paging.js';
import { isolateControls } from './bidi.js';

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
  // A page given back (after the window was hidden) is taken once there are rows to page.
  $effect(() => {
    const p = paging();
    if (p.wanted !== undefined && rows().length > 0 && p.height > 0) {
      const wanted = p.wanted;
      p.wanted = undefined;
      p.index = validIndex(wanted, pages);
    }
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

// A cell cut with an ellipsis shows its whole text as its tooltip; a cell that fits has none,
// so the row's own tooltip shows through.
export function wholeText(node, text) {
  let current = text;
  const enter = () => {
    const cut = [node, ...node.querySelectorAll('.cut > *')].some((el) => el.scrollWidth > el.clientWidth);
    if (cut) node.title = isolateControls(String(current ?? ''));
    else node.removeAttribute('title');
  };
  node.addEventListener('mouseenter', enter);
  return {
    update(next) {
      current = next;
    },
    destroy() {
      node.removeEventListener('mouseenter', enter);
    }
  };
}
