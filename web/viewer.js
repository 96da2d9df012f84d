// The viewer page: a file opened or dropped is decoded in a worker
// (worker.js over fltiff.js); the current page is drawn into one canvas the
// size of the view from bands of rows fetched on demand, so a page of any
// length scrolls without being decoded whole, and a band far down a page
// comes from the nearest position the decoder kept.

const BAND = 256;            // rows per band fetched from the worker
const CACHE_BANDS = 64;      // bands kept as bitmaps
const THUMB_W = 120, THUMB_H = 170;

const $ = (id) => document.getElementById(id);
const el = {
  file: $('file'), filename: $('filename'), prev: $('prev'), next: $('next'), pageinfo: $('pageinfo'),
  fit: $('fit'), actual: $('actual'), thumbs: $('thumbs'), stage: $('stage'), scroller: $('scroller'),
  spacer: $('spacer'), view: $('view'), pagemsg: $('pagemsg'), empty: $('empty'), status: $('status'),
  rowsinfo: $('rowsinfo'), toast: $('toast'),
};

// ---- the worker -------------------------------------------------------------------

let worker = null;
let nextId = 1;
const waiting = new Map();
function startWorker() {
  if (worker) worker.terminate();
  for (const w of waiting.values()) w.reject(new Error('closed'));
  waiting.clear();
  worker = new Worker(new URL('./worker.js', import.meta.url), { type: 'module' });
  worker.onmessage = (e) => {
    const w = waiting.get(e.data.id);
    if (!w) return;
    waiting.delete(e.data.id);
    if (e.data.ok) w.resolve(e.data);
    else w.reject(Object.assign(new Error(e.data.error.message), { reasonName: e.data.error.reasonName }));
  };
  worker.onerror = (e) => showToast(`The decoder stopped: ${e.message || 'unknown error'}`);
}
function ask(op, args = {}, transfer = []) {
  const id = nextId++;
  return new Promise((resolve, reject) => {
    waiting.set(id, { resolve, reject });
    worker.postMessage({ id, op, ...args }, transfer);
  });
}

// ---- state --------------------------------------------------------------------------

const state = {
  generation: 0,          // bumped by every open; stale answers are dropped
  name: '',
  sections: [],
  page: -1,
  zoom: 'fit',            // 'fit' or 1
  bands: new Map(),       // `${page}:${band}` -> { bitmap, rows } | { pending: true } | { error }
  pending: 0,
  pageError: null,
  thumbsDone: false,
  lastDraw: { firstRow: 0, lastRow: 0, scale: 1, x0: 0 },
};

function scale() {
  const s = state.sections[state.page];
  if (!s || s.error) return 1;
  if (state.zoom === 'fit') return Math.max(0.02, el.scroller.clientWidth / s.width);
  return state.zoom;
}

// ---- messages ----------------------------------------------------------------------

let toastTimer = 0;
function showToast(text) {
  el.toast.textContent = text;
  el.toast.hidden = false;
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => { el.toast.hidden = true; }, 6000);
}
function setStatus(text) { el.status.textContent = text; }

// ---- opening ------------------------------------------------------------------------

async function openFile(file) {
  const bytes = await file.arrayBuffer();
  return openBytes(file.name, bytes);
}

async function openBytes(name, bytes) {
  const gen = ++state.generation;
  startWorker();
  state.name = name;
  state.sections = [];
  state.page = -1;
  state.bands.clear();
  state.pending = 0;
  state.thumbsDone = false;
  el.thumbs.replaceChildren();
  el.filename.textContent = name;
  el.toast.hidden = true;
  setStatus(`Opening ${name}…`);
  let r;
  try {
    r = await ask('open', { bytes }, [bytes]);
  } catch (err) {
    if (gen !== state.generation) return;
    el.empty.hidden = false;
    el.pagemsg.hidden = true;
    el.spacer.style.width = el.spacer.style.height = '0px';
    draw();
    const text = err.reasonName === 'not-tiff' ? `“${name}” is not a TIFF file.` : `“${name}” cannot be opened: ${err.message}`;
    setStatus(text);
    showToast(text);
    updateBar();
    return;
  }
  if (gen !== state.generation) return;
  state.sections = r.sections;
  el.empty.hidden = true;
  const failed = r.sections.filter((s) => s.error).length;
  setStatus(`${name}: ${r.sections.length} page${r.sections.length === 1 ? '' : 's'}` +
    (failed ? `, ${failed} cannot be shown` : ''));
  buildThumbs();
  goTo(0);
  makeThumbs(gen);
}

// ---- thumbnails ---------------------------------------------------------------------

function buildThumbs() {
  const frag = document.createDocumentFragment();
  for (const s of state.sections) {
    const b = document.createElement('button');
    b.className = 'thumb' + (s.error ? ' failed' : '');
    b.dataset.page = s.index;
    b.title = s.error ? s.error.message : `Page ${s.index + 1}: ${s.width} × ${s.height}`;
    const ph = document.createElement('div');
    ph.className = 'ph';
    ph.textContent = s.error ? '!' : '';
    if (!s.error) {
      const [tw, th] = thumbSize(s);
      ph.style.width = `${tw}px`;
      ph.style.height = `${th}px`;
    }
    b.append(ph, document.createTextNode(String(s.index + 1)));
    b.addEventListener('click', () => goTo(s.index));
    frag.append(b);
  }
  el.thumbs.append(frag);
}

function thumbSize(s) {
  const k = Math.min(THUMB_W / s.width, THUMB_H / s.height);
  return [Math.max(1, Math.round(s.width * k)), Math.max(1, Math.round(s.height * k))];
}

async function makeThumbs(gen) {
  for (const s of state.sections) {
    if (gen !== state.generation) return;
    if (s.error) continue;
    // The page in view comes first: thumbnails wait while it has bands to fetch.
    while (state.pending > 0 && gen === state.generation) await new Promise((r) => setTimeout(r, 20));
    const [tw, th] = thumbSize(s);
    try {
      const r = await ask('thumb', { section: s.index, width: tw, height: th });
      if (gen !== state.generation) return;
      const c = document.createElement('canvas');
      c.width = tw;
      c.height = th;
      c.getContext('2d').putImageData(new ImageData(new Uint8ClampedArray(r.data), tw, th), 0, 0);
      el.thumbs.querySelector(`[data-page="${s.index}"] .ph`)?.replaceWith(c);
    } catch (err) {
      if (gen !== state.generation) return;
      s.error = { message: err.message, reasonName: err.reasonName };
      const b = el.thumbs.querySelector(`[data-page="${s.index}"]`);
      if (b) { b.classList.add('failed'); b.title = err.message; b.querySelector('.ph').textContent = '!'; }
      if (s.index === state.page) showPage();
    }
  }
  if (gen === state.generation) state.thumbsDone = true;
}

// ---- pages and zoom -------------------------------------------------------------------

function goTo(page, { keepRow = false } = {}) {
  if (page < 0 || page >= state.sections.length) return;
  const changed = page !== state.page;
  state.page = page;
  for (const b of el.thumbs.querySelectorAll('.thumb')) b.classList.toggle('current', Number(b.dataset.page) === page);
  el.thumbs.querySelector(`[data-page="${page}"]`)?.scrollIntoView({ block: 'nearest' });
  showPage(changed && !keepRow);
}

function showPage(toTop = true) {
  const s = state.sections[state.page];
  updateBar();
  if (!s) return;
  if (s.error) {
    el.pagemsg.innerHTML = '';
    const t = document.createElement('strong');
    t.textContent = `Page ${s.index + 1} cannot be shown`;
    const d = document.createElement('div');
    d.textContent = s.error.message.replace(/^page \d+: /, '');
    el.pagemsg.append(t, d);
    el.pagemsg.hidden = false;
    el.spacer.style.width = el.spacer.style.height = '0px';
    draw();
    return;
  }
  el.pagemsg.hidden = true;
  layout();
  if (toTop) { el.scroller.scrollTop = 0; el.scroller.scrollLeft = 0; }
  draw();
}

function layout() {
  const s = state.sections[state.page];
  if (!s || s.error) return;
  const k = scale();
  el.spacer.style.width = `${Math.ceil(s.width * k)}px`;
  el.spacer.style.height = `${Math.ceil(s.height * k)}px`;
}

function setZoom(z) {
  const s = state.sections[state.page];
  const row = s && !s.error ? (el.scroller.scrollTop + el.scroller.clientHeight / 2) / scale() : 0;
  state.zoom = z;
  el.fit.classList.toggle('on', z === 'fit');
  el.actual.classList.toggle('on', z === 1);
  layout();
  if (s && !s.error) el.scroller.scrollTop = Math.max(0, row * scale() - el.scroller.clientHeight / 2);
  draw();
}

function updateBar() {
  const n = state.sections.length;
  el.pageinfo.textContent = n ? `Page ${state.page + 1} of ${n}` : '–';
  el.prev.disabled = !(n && state.page > 0);
  el.next.disabled = !(n && state.page < n - 1);
}

/** Scrolls the current page so that `row` is at the top of the view. */
function scrollToRow(row) {
  el.scroller.scrollTop = Math.round(row * scale());
  draw();
}

// ---- drawing ---------------------------------------------------------------------------

let drawQueued = false;
function draw() {
  if (drawQueued) return;
  drawQueued = true;
  requestAnimationFrame(() => { drawQueued = false; drawNow(); });
}

function drawNow() {
  const cw = el.scroller.clientWidth, ch = el.scroller.clientHeight;
  if (el.view.width !== cw || el.view.height !== ch) { el.view.width = cw; el.view.height = ch; }
  const ctx = el.view.getContext('2d');
  ctx.clearRect(0, 0, cw, ch);
  const s = state.sections[state.page];
  if (!s || s.error) { el.rowsinfo.textContent = ''; return; }
  const k = scale();
  const w = s.width * k;
  const x0 = w < cw ? Math.floor((cw - w) / 2) : 0;
  const top = el.scroller.scrollTop, left = el.scroller.scrollLeft;
  const firstRow = Math.max(0, Math.floor(top / k));
  const lastRow = Math.min(s.height, Math.ceil((top + ch) / k));
  state.lastDraw = { firstRow, lastRow, scale: k, x0, left, top };
  ctx.imageSmoothingEnabled = k < 1;
  ctx.imageSmoothingQuality = 'high';
  // white page under bands still on their way
  ctx.fillStyle = '#fff';
  ctx.fillRect(x0 - left, -top, w, s.height * k);
  for (let b = Math.floor(firstRow / BAND); b * BAND < lastRow; b++) {
    const band = getBand(s.index, b);
    if (band && band.bitmap) {
      const y = Math.round(b * BAND * k) - top;
      const yEnd = Math.round((b * BAND + band.rows) * k) - top;
      ctx.drawImage(band.bitmap, x0 - left, y, Math.round(w), yEnd - y);
    }
  }
  el.rowsinfo.textContent = `${s.width} × ${s.height} · rows ${firstRow + 1}–${lastRow} · ${Math.round(k * 100)} %`;
}

function getBand(page, b) {
  const key = `${page}:${b}`;
  const have = state.bands.get(key);
  if (have) {
    state.bands.delete(key);          // most recent last
    state.bands.set(key, have);
    return have;
  }
  const entry = { pending: true };
  state.bands.set(key, entry);
  state.pending++;
  const gen = state.generation;
  const s = state.sections[page];
  const first = b * BAND, count = Math.min(BAND, s.height - first);
  ask('rows', { section: page, first, count })
    .then(async (r) => {
      if (gen !== state.generation) return;
      entry.bitmap = await createImageBitmap(new ImageData(new Uint8ClampedArray(r.data), r.width, r.height));
      entry.rows = r.height;
    })
    .catch((err) => {
      if (gen !== state.generation) return;
      entry.error = err;
      s.error = { message: err.message, reasonName: err.reasonName };
      if (page === state.page) showPage(false);
    })
    .finally(() => {
      if (gen !== state.generation) return;
      entry.pending = false;
      state.pending--;
      evict();
      if (page === state.page) draw();
    });
  return entry;
}

function evict() {
  while (state.bands.size > CACHE_BANDS) {
    const [key, v] = state.bands.entries().next().value;
    if (v.pending) break;
    v.bitmap?.close();
    state.bands.delete(key);
  }
}

// ---- input ----------------------------------------------------------------------------

el.file.addEventListener('change', () => { if (el.file.files[0]) openFile(el.file.files[0]); el.file.value = ''; });
el.prev.addEventListener('click', () => goTo(state.page - 1));
el.next.addEventListener('click', () => goTo(state.page + 1));
el.fit.addEventListener('click', () => setZoom('fit'));
el.actual.addEventListener('click', () => setZoom(1));
el.scroller.addEventListener('scroll', draw, { passive: true });
new ResizeObserver(() => { layout(); draw(); }).observe(el.scroller);

for (const t of ['dragenter', 'dragover']) {
  el.stage.addEventListener(t, (e) => { e.preventDefault(); el.stage.classList.add('dragging'); });
}
for (const t of ['dragleave', 'drop']) el.stage.addEventListener(t, () => el.stage.classList.remove('dragging'));
el.stage.addEventListener('drop', (e) => {
  e.preventDefault();
  const f = e.dataTransfer?.files?.[0];
  if (f) openFile(f);
});
document.addEventListener('dragover', (e) => e.preventDefault());
document.addEventListener('drop', (e) => e.preventDefault());

document.addEventListener('keydown', (e) => {
  if (e.ctrlKey || e.metaKey || e.altKey) return;
  const sc = el.scroller, atTop = sc.scrollTop <= 0, atEnd = sc.scrollTop + sc.clientHeight >= sc.scrollHeight - 1;
  const step = 48, screen = sc.clientHeight * 0.9;
  switch (e.key) {
    case 'ArrowRight': goTo(state.page + 1); break;
    case 'ArrowLeft': goTo(state.page - 1); break;
    case 'ArrowDown': sc.scrollTop += step; break;
    case 'ArrowUp': sc.scrollTop -= step; break;
    case 'PageDown':
      if (atEnd && state.page < state.sections.length - 1) goTo(state.page + 1); else sc.scrollTop += screen;
      break;
    case 'PageUp':
      if (atTop && state.page > 0) { goTo(state.page - 1); sc.scrollTop = sc.scrollHeight; } else sc.scrollTop -= screen;
      break;
    case 'Home': goTo(0); break;
    case 'End': goTo(state.sections.length - 1); break;
    case 'f': case 'F': setZoom('fit'); break;
    case '1': setZoom(1); break;
    case 'o': case 'O': el.file.click(); break;
    default: return;
  }
  e.preventDefault();
  draw();
});

// For scripts and tests: what the view shows, and a promise for the moment
// every band in view has been drawn.
window.fltiffViewer = {
  openBytes,
  goTo,
  setZoom,
  scrollToRow,
  state: () => ({
    name: state.name, page: state.page, zoom: state.zoom, sections: state.sections.map((s) => ({ ...s })),
    pending: state.pending, thumbsDone: state.thumbsDone, view: { ...state.lastDraw, width: el.view.width, height: el.view.height },
    message: el.pagemsg.hidden ? '' : el.pagemsg.textContent, toast: el.toast.hidden ? '' : el.toast.textContent,
    status: el.status.textContent,
  }),
  async idle() {
    for (;;) {
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      if (state.pending === 0 && !drawQueued) {
        const s = state.sections[state.page];
        if (!s || s.error) return;
        const { firstRow, lastRow } = state.lastDraw;
        let all = true;
        for (let b = Math.floor(firstRow / BAND); b * BAND < lastRow; b++) if (!state.bands.get(`${state.page}:${b}`)?.bitmap) all = false;
        if (all) return;
        draw();
      }
    }
  },
};
