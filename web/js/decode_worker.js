// Decodes a batch of screen tiles off the main thread, all at once: JPEG
// tiles to ImageBitmaps, palette tiles to RGBA pixels. The reply is one
// message for the batch; the main thread draws it in order.
import { decodeBatch, decodePalette } from './frame.js';

async function decode(job) {
  if (job.kind === 'jpeg') {
    try {
      return { bitmap: await createImageBitmap(new Blob([job.bytes], { type: 'image/jpeg' })) };
    } catch {
      return null;
    }
  }
  const rgba = await decodePalette(job.bytes, job.w, job.h);
  return rgba ? { rgba } : null;
}

self.onmessage = async (e) => {
  const { id, jobs, plan } = e.data;
  const got = await decodeBatch(jobs, plan, decode);
  const results = [];
  const transfer = [];
  for (const [i, r] of got) {
    if (r && r.bitmap) transfer.push(r.bitmap);
    if (r && r.rgba) transfer.push(r.rgba.buffer);
    results.push({ i, ...r });
  }
  self.postMessage({ id, results }, transfer);
};

// Without createImageBitmap here the main thread decodes.
self.postMessage({ hello: true, ok: typeof createImageBitmap === 'function' });
