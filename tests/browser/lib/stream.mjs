// The test stream's bytes, derived exactly as the test extension derives them
// (see streamByte in extensions/primary/worker.js): byte i of seed s depends
// only on i and s.
export const PIECE = 524288;

export function streamBytes(seed, offset, length) {
  const bytes = Buffer.alloc(length);
  for (let i = 0; i < length; i++) {
    let h = Math.imul((offset + i + seed) | 0, 0x9e3779b1);
    h ^= h >>> 15;
    h = Math.imul(h, 0x85ebca77);
    h ^= h >>> 13;
    bytes[i] = h & 0xff;
  }
  return bytes;
}
