// Decodes screen tiles off the main thread: JPEG tiles to ImageBitmaps,
// palette tiles to RGBA pixels. Replies carry the job's id; the main thread
// keeps the order.
import { decodePalette } from './frame.js';

self.onmessage = async (e) => {
  const job = e.data;
  if (job.kind === 'jpeg') {
    if (typeof createImageBitmap !== 'function') {
      self.postMessage({ id: job.id, unsupported: true });
      return;
    }
    try {
      const bitmap = await createImageBitmap(new Blob([job.bytes], { type: 'image/jpeg' }));
      self.postMessage({ id: job.id, bitmap }, [bitmap]);
    } catch {
      self.postMessage({ id: job.id });
    }
  } else if (job.kind === 'palette') {
    const rgba = await decodePalette(new Uint8Array(job.body), job.w, job.h);
    if (rgba) self.postMessage({ id: job.id, rgba }, [rgba.buffer]);
    else self.postMessage({ id: job.id });
  }
};
