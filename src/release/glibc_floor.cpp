// Linked into the release binary only, in place (ld --wrap) of the two C library functions that
// Debian 12's static libstdc++ and libgcc call although they are newer than glibc 2.34:
// arc4random (2.36), behind std::random_device, and _dl_find_object (2.35), with which the
// exception unwinder finds a frame's unwind tables. Both are made of older calls, so the binary
// also runs on glibc 2.34 hosts (RHEL and Rocky 9, Ubuntu 22.04) and throws as before.
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace {

// Whole reads from the kernel's generator; getrandom blocks only until the generator is first
// seeded. Like arc4random this cannot fail: without any source of randomness it aborts.
void fillRandom(void *buffer, size_t size) {
  auto *out = static_cast<unsigned char *>(buffer);
  size_t done = 0;
  while (done < size) {
    ssize_t n = getrandom(out + done, size - done, 0);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno == ENOSYS) {
      break;
    } else if (n < 0 && errno != EINTR) {
      std::abort();
    }
  }
  if (done == size) {
    return;
  }
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::abort();
  }
  while (done < size) {
    ssize_t n = read(fd, out + done, size - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n == 0 || errno != EINTR) {
      std::abort();
    }
  }
  close(fd);
}

struct ObjectSearch {
  uintptr_t pc;
  dl_find_object *result;
  bool found;
};

int visitObject(dl_phdr_info *info, size_t, void *data) {
  auto *search = static_cast<ObjectSearch *>(data);
  uintptr_t low = UINTPTR_MAX;
  uintptr_t high = 0;
  bool contains = false;
  const ElfW(Phdr) *ehFrame = nullptr;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr) &segment = info->dlpi_phdr[i];
    if (segment.p_type == PT_LOAD) {
      uintptr_t start = info->dlpi_addr + segment.p_vaddr;
      uintptr_t end = start + segment.p_memsz;
      low = start < low ? start : low;
      high = end > high ? end : high;
      contains = contains || (search->pc >= start && search->pc < end);
    } else if (segment.p_type == PT_GNU_EH_FRAME) {
      ehFrame = &segment;
    }
  }
  if (!contains) {
    return 0;
  }
  dl_find_object *r = search->result;
  r->dlfo_flags = 0;
  r->dlfo_map_start = reinterpret_cast<void *>(low);
  r->dlfo_map_end = reinterpret_cast<void *>(high);
  // The unwinder reads only the map and the unwind tables.
  r->dlfo_link_map = nullptr;
  r->dlfo_eh_frame =
      ehFrame ? reinterpret_cast<void *>(info->dlpi_addr + ehFrame->p_vaddr) : nullptr;
  search->found = true;
  return 1;
}

} // namespace

extern "C" {

uint32_t __wrap_arc4random() {
  uint32_t value;
  fillRandom(&value, sizeof value);
  return value;
}

int __wrap__dl_find_object(void *pc, dl_find_object *result) {
  ObjectSearch search{reinterpret_cast<uintptr_t>(pc), result, false};
  dl_iterate_phdr(visitObject, &search);
  return search.found ? 0 : -1;
}
}
