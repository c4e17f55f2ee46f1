// Draws batches of screen messages off the main thread: the picture lives
// here on an OffscreenCanvas, a batch's tiles are decoded at once, and the
// reply is the picture as one ImageBitmap for the main thread to show.
import { Picture, decodeTile } from './frame.js';

const ok = typeof OffscreenCanvas === 'function' && typeof createImageBitmap === 'function';
const picture = ok ? new Picture(new OffscreenCanvas(0, 0)) : null;

self.onmessage = async (e) => {
  const { id, raw } = e.data;
  const r = await picture.apply(raw, decodeTile);
  const reply = { id, ...r, width: picture.width, height: picture.height, bitmap: null };
  if (r.drew && picture.width > 0) reply.bitmap = await createImageBitmap(picture.canvas);
  self.postMessage(reply, reply.bitmap ? [reply.bitmap] : []);
};

// Without these the main thread draws.
self.postMessage({ hello: true, ok });
