// The extension that the host manifest lists but the host itself does not
// accept: it only needs to ask once and report what the browser says.
'use strict';

function oneShot(request, host = 'com.quendra.video_downloader') {
  return new Promise((resolve) => {
    chrome.runtime.sendNativeMessage(host, request, (reply) => {
      const error = chrome.runtime.lastError;
      resolve(error ? { error: error.message } : { reply });
    });
  });
}

self.vn = { oneShot };
