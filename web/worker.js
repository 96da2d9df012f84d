// The viewer's decoding thread: holds the open document and answers the
// page's requests, so the page never waits on a decode.
//
// Messages in: { id, op: 'open', bytes } | { id, op: 'rows', section, first, count }
//              | { id, op: 'thumb', section, width, height } | { id, op: 'close' }
// Messages out: { id, ok: true, ...result } or { id, ok: false, error: { message, reasonName } }
import FLTIFF from './fltiff.js';

let doc = null;

function sectionFacts(s) {
  return {
    index: s.index, width: s.width, height: s.height, kind: s.kind, bitsPerPixel: s.bitsPerPixel,
    compression: s.info?.compression ?? 0,
    error: s.error ? { message: s.error.message, reasonName: s.error.reasonName } : null,
  };
}

// A thumbnail of tw × th: for each of its rows one source row, each
// pixel the mean of four samples across its span.
async function thumbnail(s, tw, th) {
  const out = new Uint8ClampedArray(tw * th * 4);
  for (let ty = 0; ty < th; ty++) {
    const y = Math.min(s.height - 1, Math.floor(((ty + 0.5) * s.height) / th));
    const { data } = await s.rows(y, 1);
    for (let tx = 0; tx < tw; tx++) {
      const x0 = (tx * s.width) / tw, span = s.width / tw;
      let r = 0, g = 0, b = 0;
      for (let k = 0; k < 4; k++) {
        const x = Math.min(s.width - 1, Math.floor(x0 + ((k + 0.5) * span) / 4)) * 4;
        r += data[x]; g += data[x + 1]; b += data[x + 2];
      }
      const o = (ty * tw + tx) * 4;
      out[o] = r >> 2; out[o + 1] = g >> 2; out[o + 2] = b >> 2; out[o + 3] = 255;
    }
  }
  return out;
}

async function handle(m) {
  switch (m.op) {
    case 'open': {
      if (doc) doc.close();
      doc = null;
      doc = await FLTIFF.open(m.bytes);
      return { sections: doc.sections.map(sectionFacts) };
    }
    case 'rows': {
      const s = doc.sections[m.section];
      const band = await s.rows(m.first, m.count);
      return { result: { width: band.width, height: band.height, first: band.first, data: band.data.buffer }, transfer: [band.data.buffer] };
    }
    case 'thumb': {
      const s = doc.sections[m.section];
      const data = await thumbnail(s, m.width, m.height);
      return { result: { width: m.width, height: m.height, data: data.buffer }, transfer: [data.buffer] };
    }
    case 'close':
      if (doc) doc.close();
      doc = null;
      return {};
    default:
      throw new Error(`unknown request ${m.op}`);
  }
}

self.onmessage = async (e) => {
  const m = e.data;
  try {
    const r = await handle(m);
    if (r.result) self.postMessage({ id: m.id, ok: true, ...r.result }, r.transfer ?? []);
    else self.postMessage({ id: m.id, ok: true, ...r });
  } catch (err) {
    self.postMessage({ id: m.id, ok: false, error: { message: err.message ?? String(err), reasonName: err.reasonName ?? 'unknown' } });
  }
};
