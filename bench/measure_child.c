/* measure_child REPORT PROGRAM [ARG...]: runs PROGRAM with this process's
 * standard streams, waits for it, writes "<max RSS KiB> <user ms> <system ms>"
 * into REPORT and exits as PROGRAM did.
 *
 * A child's peak resident size counts the memory of the process it was
 * started from, up to its exec; started from this small program, the figure
 * is the program's own whenever it exceeds about one MiB. */
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 3) return 125;
  pid_t pid = fork();
  if (pid < 0) return 125;
  if (pid == 0) {
    execv(argv[2], argv + 2);
    _exit(127);
  }
  int status = 0;
  struct rusage usage;
  if (wait4(pid, &status, 0, &usage) != pid) return 125;
  FILE* report = fopen(argv[1], "w");
  if (report == NULL) return 125;
  fprintf(report, "%ld %.3f %.3f\n", usage.ru_maxrss,
          usage.ru_utime.tv_sec * 1e3 + usage.ru_utime.tv_usec / 1e3,
          usage.ru_stime.tv_sec * 1e3 + usage.ru_stime.tv_usec / 1e3);
  fclose(report);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 126;
}
