#include "workspace/settings.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cctype>

#include "base/gofmt.h"
#include "foundation/config/field_json.h"
#include "foundation/config/load.h"
#include "foundation/config/yaml_doc.h"
#include "foundation/config/yaml_edit.h"
#include "foundation/config/yaml_fields.h"
#include "foundation/fsstore/fsstore.h"
#include "foundation/orupath/path.h"

namespace oru::workspace {

namespace orupath = foundation::orupath;

namespace {

std::string ErrnoText(int err) {
  std::string s = ::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

base::Error PathError(std::string_view op, std::string_view path, int err) {
  return base::Error::New(fmt::format("{} {}: {}", op, path, ErrnoText(err)));
}

}  // namespace

// The keys of a settings file; the YAML reader walks them.

template <class V>
void Fields(V& v, Settings& s) {
  v("default_model", s.DefaultModel);
  v("execution_preset", s.ExecutionPreset);
  v("context", s.Context);
  v("skills", s.Skills);
  v("hooks", s.Hooks);
  v("workspace_roots", s.WorkspaceRoots);
}

namespace internal {

// Written from the same key list the reader walks; markers and zero optional keys left out.
base::Result<std::string> encodeSettings(const Settings& settings) {
  auto root = config::YamlFromJson(config::WriteJsonRecord(settings));
  return config::SerializeYamlDocument(*config::NewYamlDocument(std::move(root)));
}

base::Result<Settings> decodeSettings(std::string_view text) {
  YAML::Node root = ORU_TRY(config::ParseYAML(text));
  Settings s;
  // Settings are not a configuration layer: no explicit-set markers.
  ORU_TRY(config::ReadYamlRecord(root, s, config::Markers::kLeave));
  return s;
}

}  // namespace internal

base::Result<Settings> LoadSettings(std::string_view path) {
  const std::string p(path);
  auto text = config::ReadConfigFileIfExists(p);
  if (!text) return base::Errorf("read workspace settings {}: {}", p, text.error());
  if (!*text) return Settings{};
  auto settings = internal::decodeSettings(**text);
  if (!settings) return base::Errorf("parse workspace settings {}: {}", p, settings.error());
  return settings;
}

base::Result<void> SaveSettings(std::string_view path,
                                const std::optional<standard::ModelRef>& default_model,
                                const std::optional<standard::ExecutionPreset>& execution_preset,
                                const std::optional<config::ContextConfig>& context,
                                const std::optional<config::SkillsConfig>& skills,
                                const std::vector<config::HookConfig>& hooks,
                                const std::vector<std::string>& workspace_roots) {
  const std::string target(path);
  const std::string dir = orupath::Dir(target);
  if (auto made = foundation::fsstore::MkdirAll(dir, 0700); !made) {
    return base::Errorf("create workspace directory: {}", made.error());
  }
  Settings s{default_model, execution_preset, context, skills, hooks, workspace_roots};
  auto text = internal::encodeSettings(s);
  if (!text) return base::Errorf("encode workspace settings: {}", text.error());

  std::string tmpl = orupath::Join(dir, "config-XXXXXX.yaml");
  int fd = ::mkstemps(tmpl.data(), 5);
  if (fd < 0) {
    return base::Errorf("create workspace settings: {}",
                        PathError("open", orupath::Join(dir, "config-*.yaml"), errno));
  }
  const std::string tmp = tmpl;
  auto fail = [&](std::string_view step, base::Error cause) {
    ::unlink(tmp.c_str());
    return base::Errorf("{} workspace settings: {}", step, cause);
  };
  size_t done = 0;
  while (done < text->size()) {
    ssize_t n = ::write(fd, text->data() + done, text->size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail("write", PathError("write", tmp, err));
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return fail("close", PathError("close", tmp, errno));
  if (::chmod(tmp.c_str(), 0600) != 0) return fail("secure", PathError("chmod", tmp, errno));
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    return fail("replace",
                base::Error::New(fmt::format("rename {} {}: {}", tmp, target, ErrnoText(err))));
  }
  return base::Ok();
}

base::Result<void> InheritSettings(std::string_view user_config_path,
                                   std::string_view target_path) {
  Settings s;
  struct stat st {};
  if (::stat(std::string(user_config_path).c_str(), &st) == 0) {
    auto user = config::LoadConfigFile(user_config_path);
    if (!user) return base::Errorf("read user settings: {}", user.error());
    if (!user->default_model.model_id.Empty()) s.DefaultModel = user->default_model;
    if (!user->security.execution_preset.Empty()) {
      s.ExecutionPreset = user->security.execution_preset;
    }
    s.Context = user->context;
    s.Skills = user->skills;
    s.Hooks = user->tools.hooks;
    s.WorkspaceRoots = user->tools.workspace_roots;
  }
  return SaveSettings(target_path, s.DefaultModel, s.ExecutionPreset, s.Context, s.Skills, s.Hooks,
                      s.WorkspaceRoots);
}

}  // namespace oru::workspace
