/* Stands in for yt-dlp (and ffmpeg, ffprobe) in the benchmark's tool folder.
 *
 * Without BENCH_PROGRESS_SECONDS it exits with status 1 at once, so a worker
 * started by a download-start measurement ends quickly and quietly.
 * With BENCH_PROGRESS_SECONDS=S and BENCH_PROGRESS_RATE=R it writes R progress
 * lines a second, evenly spaced and each with its own write (as a downloader
 * that flushes every line does), for S seconds; then it leaves a small
 * "video.mp4" in its working folder and exits 0. With BENCH_PROGRESS_REPORT
 * it writes the number of lines it wrote into that file. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static void addNanoseconds(struct timespec* t, long ns) {
  t->tv_nsec += ns;
  while (t->tv_nsec >= 1000000000L) {
    t->tv_nsec -= 1000000000L;
    t->tv_sec += 1;
  }
}

static int before(const struct timespec* a, const struct timespec* b) {
  return a->tv_sec < b->tv_sec || (a->tv_sec == b->tv_sec && a->tv_nsec < b->tv_nsec);
}

int main(void) {
  const char* secondsText = getenv("BENCH_PROGRESS_SECONDS");
  if (secondsText == NULL) return 1;
  const double seconds = atof(secondsText);
  const char* rateText = getenv("BENCH_PROGRESS_RATE");
  const long rate = rateText != NULL ? atol(rateText) : 10000;
  if (seconds <= 0 || rate <= 0) return 1;

  const long total = 1000000000L;
  const long step = 1000000000L / rate;
  struct timespec next, end;
  clock_gettime(CLOCK_MONOTONIC, &next);
  end = next;
  addNanoseconds(&end, (long)(seconds * 1e9));
  long lines = 0;
  char line[128];
  while (before(&next, &end)) {
    long done = (long)((double)total * (double)lines / (seconds * (double)rate));
    int n = snprintf(line, sizeof line, "VN_PROGRESS dl %ld %ld NA NA 0\n", done, total);
    if (write(1, line, (size_t)n) != n) break;
    ++lines;
    addNanoseconds(&next, step);
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (before(&now, &next)) clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, NULL);
  }

  int video = open("video.mp4", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (video < 0) return 1;
  static const char kData[4096] = {1};
  if (write(video, kData, sizeof kData) != (ssize_t)sizeof kData) return 1;
  close(video);

  const char* report = getenv("BENCH_PROGRESS_REPORT");
  if (report != NULL) {
    FILE* f = fopen(report, "w");
    if (f != NULL) {
      fprintf(f, "%ld\n", lines);
      fclose(f);
    }
  }
  return 0;
}
