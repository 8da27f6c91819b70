// Reading the UserIds of "users.dat".
#include "steps/user_ids.h"

#include <algorithm>

#include "base/text.h"
#include "env/env.h"
#include "env/record_reader.h"
#include "env/retry.h"
#include "records/user.h"

namespace virelo {

UserIdsResult ReadUserIds(const Step& step, bool retry, std::vector<std::int32_t>* ids,
                          Failure* failure) {
  ids->clear();
  RecordFile users(step.env());
  std::string path = BuildPath({step.data_path, "users.dat"});
  UserIdCache* cache = step.user_ids;
  FileInfo info;
  bool known = cache != nullptr && path.find('\0') == std::string::npos &&
               step.env().Stat(path, &info) == 0 && info.is_regular;
  if (known && cache->valid && cache->device == info.device && cache->inode == info.inode &&
      cache->size == info.size && cache->mtime_ns == info.mtime_ns) {
    *ids = cache->ids;
    step.commit.inputs().Note(path, info);
    return UserIdsResult::kRead;
  }
  IoStatus opened = retry ? OpenWithRetry(users, path, layout::user_old::kSize, step.run.retry)
                          : users.OpenExisting(path, layout::user_old::kSize);
  if (!opened.ok()) {
    // A missing file is no failure for every caller, but each may say why it has no ids.
    *failure = IoFailure("UNABLE TO OPEN USERS.DAT", opened, path);
    return opened.code == kIoFileNotFound ? UserIdsResult::kNotFound : UserIdsResult::kFailed;
  }
  // The file as it is opened: what the ids are read from, and what the cache keeps.
  FileInfo as_open;
  if (int r = step.env().StatOpen(users.descriptor(), &as_open); r < 0) {
    *failure = Failure{"UNABLE TO READ USERS.DAT", -r, {}, path};
    return UserIdsResult::kFailed;
  }
  // By the descriptor: the lease on the input is taken on it.
  step.commit.inputs().Note(path, users.descriptor());
  ids->reserve(static_cast<std::size_t>(std::max<std::int64_t>(as_open.size, 0)) / layout::user_old::kSize);
  IoStatus read = ReadRecordRuns(users, layout::user_old::kSize, [&](ConstBytes run) {
    for (std::size_t at = 0; at < run.size(); at += layout::user_old::kSize)
      ids->push_back(static_cast<std::int32_t>(LoadLE32(run, at + layout::user_old::kUserId.offset)));
  });
  users.Close();
  if (!read.ok()) {
    *failure = IoFailure("UNABLE TO READ USERS.DAT", read, path);
    return UserIdsResult::kFailed;
  }
  if (known) {
    cache->valid = true;
    cache->device = as_open.device;
    cache->inode = as_open.inode;
    cache->size = as_open.size;
    cache->mtime_ns = as_open.mtime_ns;
    cache->ids = *ids;
  }
  return UserIdsResult::kRead;
}

}  // namespace virelo
