/* A yt-dlp stand-in for the fault sweep. It writes "video.mp4" in its
 * working folder with openat2 and pwritev, system calls the host itself
 * never makes, so that a fault injected into the host's file-system calls
 * never lands here: what fails is always the host's own call. Built
 * statically, it opens no libraries either. The video holds VIDEO_BYTES
 * bytes, byte i being 'a' + i % 26; one progress line goes to standard
 * output through writev, which the host does not use on files. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#define VIDEO_BYTES 200000

static char video[VIDEO_BYTES];

int main(void) {
  for (int i = 0; i < VIDEO_BYTES; ++i) video[i] = (char)('a' + i % 26);
  struct open_how how = {.flags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, .mode = 0644};
  long fd = syscall(SYS_openat2, AT_FDCWD, "video.mp4", &how, sizeof how);
  if (fd < 0) return 1;
  struct iovec all = {video, sizeof video};
  if (syscall(SYS_pwritev, fd, &all, 1, 0L, 0L) != VIDEO_BYTES) return 1;
  static const char line[] = "VN_PROGRESS dl 200000 200000 NA NA 0\n";
  struct iovec progress = {(void*)line, sizeof line - 1};
  syscall(SYS_writev, 1, &progress, 1);
  return 0;
}
