/*
 * Derives a project id from a directory path, and converts workspace, branch, goal and artifact
 * references to and from JSON. The id comes from cleaning the path, making it absolute, resolving
 * links, then joining its last part to a piece of its hash. Each to_json has a from_json that must
 * use the same keys. Writers leave out several fields when they are empty or false, so readers
 * meet objects without those keys.
 */
#include "foundation/standard/ids.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/crypto.h"
#include "foundation/standard/json_util.h"

namespace oru::foundation::standard {
namespace {

// Lexical clean of a slash path: collapses separators, "." and "..".
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  // These are views into path, so no text is copied until the result is joined.
  std::vector<std::string_view> parts;
  size_t i = 0;
  // The bound includes path.size() so that an index just past a trailing slash gives one last
  // empty element, which is skipped. For example, "/a//b/../c" becomes "/a/c".
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    if (elem.empty() || elem == ".") {
      // skip
    } else if (elem == "..") {
      // ".." removes the name before it. With none to remove, a relative path keeps it, so "../.."
      // stays whole, while a rooted path drops it because nothing lies above the root.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
    } else {
      parts.push_back(elem);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) out = ".";
  return out;
}

// Trailing slashes are stripped first, so "/a/b/" gives "b". At least one character is kept, which
// lets "/" come back as itself.
std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

// Different spellings of one existing directory, including through symbolic links, give the same
// id. Changing any step here changes the ids of directories already known by them.
ProjectID LegacyProjectIDForPath(std::string_view dir) {
  std::string path = CleanPath(dir);
  if (path.front() != '/') {
    char buf[PATH_MAX];
    // If the working directory can't be read, the path stays relative and is hashed in that form.
    if (getcwd(buf, sizeof(buf)) != nullptr) path = CleanPath(std::string(buf) + "/" + path);
  }
  // With a null buffer, realpath allocates the result, which must be freed here. It fails for a
  // path that doesn't exist, and then the cleaned path is used.
  if (char* resolved = realpath(path.c_str(), nullptr)) {
    path = resolved;
    free(resolved);
  }
  // The hash covers the whole path, so /srv/app and /opt/app share the "app-" start but differ in
  // the eight hex digits.
  return ProjectID(BaseName(path) + "-" + base::Sha256Hex(path).substr(0, 8));
}

using jsonutil::Get;
using jsonutil::GetTime;
using jsonutil::Json;
using jsonutil::TimeText;

void to_json(Json& j, const WorkspaceRef& v) { j = Json{{"id", v.id}, {"path", v.path}}; }

void from_json(const Json& j, WorkspaceRef& v) {
  jsonutil::RequireObject(j, "WorkspaceRef");
  Get(j, "id", v.id);
  Get(j, "path", v.path);
}

void to_json(Json& j, const Workspace& v) {
  j = Json{{"id", v.id}, {"path", v.path}, {"title", v.title}};
  if (!v.status.empty()) j["status"] = v.status;
  j["created_at"] = TimeText(v.created_at);
  j["updated_at"] = TimeText(v.updated_at);
  j["collapsed"] = v.collapsed;
  if (!v.execution_preset.empty()) j["execution_preset"] = v.execution_preset;
  if (!v.branch.empty()) j["branch"] = v.branch;
  if (!v.config_path.empty()) j["config_path"] = v.config_path;
  // Written only when true, unlike collapsed, which is written either way.
  if (v.has_config) j["has_config"] = true;
  if (v.missing) j["missing"] = true;
  if (!v.session_ids.empty()) j["session_ids"] = v.session_ids;
}

void from_json(const Json& j, Workspace& v) {
  jsonutil::RequireObject(j, "Workspace");
  Get(j, "id", v.id);
  Get(j, "path", v.path);
  Get(j, "title", v.title);
  Get(j, "status", v.status);
  GetTime(j, "created_at", v.created_at);
  GetTime(j, "updated_at", v.updated_at);
  Get(j, "collapsed", v.collapsed);
  Get(j, "execution_preset", v.execution_preset);
  Get(j, "branch", v.branch);
  Get(j, "config_path", v.config_path);
  Get(j, "has_config", v.has_config);
  Get(j, "missing", v.missing);
  Get(j, "session_ids", v.session_ids);
}

void to_json(Json& j, const BranchRef& v) {
  j = Json{{"id", v.id}, {"name", v.name}};
  if (!v.head.Empty()) j["head"] = v.head;
  if (!v.created_from.Empty()) j["created_from"] = v.created_from;
  j["created_at"] = TimeText(v.created_at);
}

void from_json(const Json& j, BranchRef& v) {
  jsonutil::RequireObject(j, "BranchRef");
  Get(j, "id", v.id);
  Get(j, "name", v.name);
  Get(j, "head", v.head);
  Get(j, "created_from", v.created_from);
  GetTime(j, "created_at", v.created_at);
}

void to_json(Json& j, const GoalRef& v) { j = Json{{"id", v.id}, {"revision", v.revision}}; }

void from_json(const Json& j, GoalRef& v) {
  jsonutil::RequireObject(j, "GoalRef");
  Get(j, "id", v.id);
  Get(j, "revision", v.revision);
}

void to_json(Json& j, const ArtifactRef& v) {
  j = Json{{"id", v.id}};
  if (!v.media_type.empty()) j["media_type"] = v.media_type;
  // Written even when zero, so an empty artifact still states its size.
  j["size"] = v.size;
  if (!v.sha256.empty()) j["sha256"] = v.sha256;
  if (!v.name.empty()) j["name"] = v.name;
  if (!v.path.empty()) j["path"] = v.path;
}

void from_json(const Json& j, ArtifactRef& v) {
  jsonutil::RequireObject(j, "ArtifactRef");
  Get(j, "id", v.id);
  Get(j, "media_type", v.media_type);
  Get(j, "size", v.size);
  Get(j, "sha256", v.sha256);
  Get(j, "name", v.name);
  Get(j, "path", v.path);
}

}  // namespace oru::foundation::standard
