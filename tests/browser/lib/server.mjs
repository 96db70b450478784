// A small web server on 127.0.0.1 that plays the video site for yt-dlp:
//   /media/clip.mp4   a real short MP4 file, served whole
//   /page.html        a page whose <video> tag points at the clip
//   /media/held.mp4   announces a large file, sends its first part and then
//                     only a trickle until the server closes, so a download
//                     is reliably still running when it is cancelled
import http from 'node:http';

export const HELD_SIZE = 8 * 1024 * 1024;
export const HELD_SENT = 256 * 1024;

export async function startServer(clip) {
  const held = Buffer.alloc(HELD_SENT, 0x5a);
  const requests = [];
  const server = http.createServer((request, response) => {
    requests.push(request.url);
    const url = new URL(request.url, 'http://127.0.0.1');
    if (url.pathname === '/media/clip.mp4') {
      response.writeHead(200, { 'Content-Type': 'video/mp4', 'Content-Length': clip.length });
      response.end(request.method === 'HEAD' ? undefined : clip);
    } else if (url.pathname === '/page.html') {
      const page = '<!DOCTYPE html><html><head><title>Browser clip page</title></head><body>' +
        '<video controls src="/media/clip.mp4"></video></body></html>';
      response.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      response.end(page);
    } else if (url.pathname === '/media/held.mp4') {
      response.writeHead(200, { 'Content-Type': 'video/mp4', 'Content-Length': HELD_SIZE });
      if (request.method === 'HEAD') {
        response.end();
        return;
      }
      response.write(held);
      // Then a trickle, so the client's socket time-out never ends the
      // download on its own; the whole file would take hours.
      const trickle = setInterval(() => response.write(Buffer.alloc(1024, 0x5a)), 1000);
      response.on('close', () => clearInterval(trickle));
    } else {
      response.writeHead(404, { 'Content-Type': 'text/plain' });
      response.end('not found');
    }
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  const base = `http://127.0.0.1:${server.address().port}`;
  return {
    base,
    requests,
    async close() {
      server.closeAllConnections();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}
