// Resolution of the service's fixed paths under the data root.
#include "platform/kqlpaths.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// The environment is read on each call, so a changed KQL_ROOT applies from the next path on; paths
// already resolved keep the old root.
extern "C" const char *KQLDataRoot(void)
{
    const char *root = std::getenv("KQL_ROOT");
    return root != nullptr ? root : "";
}

extern "C" int KQLResolvePath(const char *fixedPath, char *out, size_t outSize)
{
    if (fixedPath == nullptr || out == nullptr || outSize == 0)
        return -1;
    // Trailing slashes go because the fixed paths start with their own: root "/data/" and
    // "/dev/log" give "/data/dev/log". A root of "/" shrinks to "" and acts as if unset.
    std::string root = KQLDataRoot();
    while (!root.empty() && root.back() == '/')
        root.pop_back();
    int n = std::snprintf(out, outSize, "%s%s", root.c_str(), fixedPath);
    // snprintf returns the length it needed without the NUL, so n equal to outSize already means a
    // cut text.
    return (n < 0 || static_cast<size_t>(n) >= outSize) ? -1 : 0;
}

extern "C" int KQLMakeDirs(const char *resolvedDir)
{
    if (resolvedDir == nullptr || *resolvedDir == '\0')
        return -1;
    struct stat st {};
    if (::stat(resolvedDir, &st) == 0)
        return S_ISDIR(st.st_mode) ? 0 : -1;
    std::string path(resolvedDir);
    // Starting at 1 skips the leading slash: "/a/b" makes "/a", then "/a/b". EEXIST is accepted,
    // since parents often exist.
    for (size_t pos = 1; pos <= path.size(); pos++) {
        if (pos != path.size() && path[pos] != '/')
            continue;
        std::string prefix = path.substr(0, pos);
        if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST)
            return -1;
    }
    return 0;
}

extern "C" int KQLBuildPath(const char *dir, const char *file, char *out, size_t outSize)
{
    if (dir == nullptr || file == nullptr || out == nullptr)
        return -1;
    std::string fixed = std::string(dir) + file;
    if (KQLResolvePath(fixed.c_str(), out, outSize) != 0)
        return -1;
    std::string resolved(out);
    auto slash = resolved.rfind('/');
    // With no slash, or only the leading one, there is no directory part to create.
    if (slash == std::string::npos || slash == 0)
        return 0;
    return KQLMakeDirs(resolved.substr(0, slash).c_str());
}
