/*
 * Maps a profile's type word to the function that collects that kind, stamps the result with the
 * wall-clock time and passes it to the gzip encoder. The stamp is set after collection, so a time
 * set by a collector is overwritten.
 */
#include "prof/prof.h"

#include <chrono>

#include "prof/profile.h"

namespace rdz::prof {

ProfileData heapProfile();
ProfileData threadCreateProfile();
ProfileData blockProfile();
ProfileData mutexProfile();
ProfileData tasksProfile();

bool IsProfileType(std::string_view type) {
  for (std::string_view t : {"cpu", "heap", "block", "mutex", "tasks", "threadcreate"}) {
    if (type == t) return true;
  }
  return false;
}

Result<std::string> WriteProfile(std::string_view type) {
  ProfileData p;
  if (type == "heap") {
    p = heapProfile();
  } else if (type == "block") {
    p = blockProfile();
  } else if (type == "mutex") {
    p = mutexProfile();
  } else if (type == "tasks") {
    p = tasksProfile();
  } else if (type == "threadcreate") {
    p = threadCreateProfile();
  } else {
    // "cpu" ends here too although IsProfileType accepts it, because that profile comes from
    // StopCpuProfile.
    return Err("unknown profile type " + std::string(type));
  }
  p.timeNanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return EncodeGzip(p);
}

}  // namespace rdz::prof
