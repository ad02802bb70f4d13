// nosync - the fuzz targets' stand-ins for fsync and fdatasync
//
// The modules make their files durable before they answer; a fuzz run
// writes and throws away thousands of files a second, where waiting for the
// disk only slows the search.  Linked into every target, these answer at
// once (a bad descriptor still fails, with EBADF) and leave the data in the
// page cache.
#include <fcntl.h>
#include <unistd.h>

extern "C" int fsync(int fd) { return fcntl(fd, F_GETFD) == -1 ? -1 : 0; }
extern "C" int fdatasync(int fd) { return fcntl(fd, F_GETFD) == -1 ? -1 : 0; }
