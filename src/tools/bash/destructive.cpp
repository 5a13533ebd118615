// Commands only the user may run on a Linux host: deleting a whole system tree, formatting,
// wiping or repartitioning disks, writing onto a disk device, changing the boot entries,
// deleting subvolumes, datasets or volumes, and switching the machine off.
#include <cstdlib>
#include <map>
#include <set>

#include <fmt/format.h>

#include "tools/bash/internal/analysis.h"
#include "tools/bash/internal/parse.h"

namespace oru::tools::bash {

namespace {

using Names = std::set<std::string_view>;

// Returns views rather than copies, so the command text has to stay alive while the result is
// used.
std::vector<std::string_view> unquotedFields(std::string_view rest) {
  std::vector<std::string_view> out;
  for (auto f : fields(rest)) out.push_back(unquote(f));
  return out;
}

// Operands: fields that are not options, unquoted.
std::vector<std::string_view> plainOperands(std::string_view rest) {
  std::vector<std::string_view> out;
  for (auto f : unquotedFields(rest)) {
    if (!f.starts_with('-')) out.push_back(f);
  }
  return out;
}

// An empty field list gives false on purpose: a bare shutdown has no field outside the harmless
// set, yet it must not pass as harmless.
bool allFieldsIn(std::string_view rest, const Names& harmless) {
  auto f = unquotedFields(rest);
  if (f.empty()) return false;
  for (auto x : f) {
    if (!harmless.contains(x)) return false;
  }
  return true;
}

// One other field is enough to fail this, so "--help /dev/sda" is not taken as a mere request for
// help.
bool onlyHelp(std::string_view rest) {
  return allFieldsIn(rest, {"-h", "--help", "-V", "--version"});
}

// Looks inside bundled short options: "-rf" has a letter from "rR" and matches. A lone "-" is too
// short, and "--recursive" is refused by its second dash, so long options need their own
// comparison.
bool shortGroupHas(std::string_view f, std::string_view letters) {
  if (f.size() < 2 || f[0] != '-' || f[1] == '-') return false;
  return f.substr(1).find_first_of(letters) != std::string_view::npos;
}

// The second member marks the hit. A rule that returns an empty ruleHit has found nothing, and
// destructiveCommandError moves on to the next one.
ruleHit hit(std::string message) { return {std::move(message), true}; }

// --- recursive rm of a host tree ---

bool recursiveRemove(std::string_view rest) {
  for (auto f : unquotedFields(rest)) {
    // Everything after "--" is an operand, so a file named "-r" there does not make the removal
    // recursive.
    if (f == "--") break;
    if (f == "--recursive" || f == "--no-preserve-root" || shortGroupHas(f, "rR")) return true;
  }
  return false;
}

// Matches whole trees only, not what lies below them: "/usr" matches while "/usr/local/tmp" does
// not. The unexpanded forms "~" and "$HOME" are listed because the command text is examined before
// a shell expands it.
bool hostRoot(std::string_view path) {
  static const Names kRoots = {"/",     "~",    "$HOME", "${HOME}", "/home",
                               "/root", "/usr", "/etc",  "/var",    "/boot",
                               "/bin",  "/opt", "/dev",  "/proc",   "/sys"};
  const std::string c = slashClean(path);
  if (kRoots.contains(c)) return true;
  // Covers "/lib" and top-level siblings such as "/lib64". Searching for a slash from index 1
  // skips the leading one, so "/lib/modules" is left out.
  if (c.starts_with("/lib") && c.find('/', 1) == std::string::npos) return true;
  // An unset or empty HOME adds no match. A set one goes through slashClean like the operand, so
  // both sides are compared in the same form.
  const char* home = std::getenv("HOME");
  return home != nullptr && *home != '\0' && c == slashClean(home);
}

bool hostTarget(std::string_view operand) {
  if (operand.empty()) return false;
  if (operand.ends_with("/*")) {
    std::string_view base = operand.substr(0, operand.size() - 2);
    if (hostRoot(base.empty() ? "/" : base)) return true;
  }
  return hostRoot(operand);
}

// Needs both a recursive option and a host tree among the operands, and names the first such
// operand. "rm -rf build /etc" passes over build and reports /etc.
ruleHit ruleRemoveTree(std::string_view word, std::string_view rest) {
  if (word != "rm" || !recursiveRemove(rest)) return {};
  for (const auto& op : shellOperands(rest, {})) {
    if (hostTarget(op)) {
      return hit(fmt::format(
          "that recursively deletes {}, which is a whole host system tree rather than the files "
          "the user asked to remove. Name the directory that actually holds them, or delete the "
          "specific paths one at a time.",
          op));
    }
  }
  return {};
}

// --- filesystems and signatures ---

ruleHit ruleFormat(std::string_view word, std::string_view rest) {
  // Help and version requests leave before the word is looked at. A bare command with no fields
  // does not count as one.
  if (onlyHelp(rest)) return {};
  // The prefix test also catches the per-filesystem commands, such as mkfs.ext4.
  if (word.starts_with("mkfs")) {
    return hit(fmt::format(
        "that runs {}, which creates a filesystem and destroys what the device holds. If the "
        "user asked to format a drive, ask them to run the command themselves.",
        word));
  }
  if (word == "wipefs") {
    return hit(
        "that runs wipefs, which erases the filesystem and partition signatures of host storage. "
        "If the user asked to manage a disk, ask them to run the command themselves.");
  }
  return {};
}

// --- partition tables ---

struct listingOptions {
  // Letters that make a run a listing. Letters in neither this set nor other_letters are treated
  // as changing the disk.
  std::string_view listing_letters;
  std::string_view other_letters;  // allowed beside listing, changing nothing
  Names listing_long;
  Names other_long;
};

// Built once on first use and looked up by exact command word. A tool that is absent here is
// ignored by rulePartition.
const std::map<std::string_view, listingOptions>& partitioners() {
  static const std::map<std::string_view, listingOptions> k = {
      {"fdisk", {"lx", "uhV", {"--list", "--list-details"}, {"--units", "--help", "--version"}}},
      {"sfdisk",
       {"ldJsVFT",
        "hv",
        {"--list", "--dump", "--json", "--show-size", "--verify", "--list-free", "--list-types"},
        {"--help", "--version"}}},
      {"sgdisk",
       {"pivOL",
        "hV?",
        {"--print", "--info", "--verify", "--print-mbr", "--list-types"},
        {"--help", "--version"}}},
      {"parted", {"l", "smhv", {"--list"}, {"--script", "--machine", "--help", "--version"}}},
  };
  return k;
}

// Accepts a run only if every option is known and at least one asks for a listing. For fdisk,
// "-lu" passes since l lists and u is allowed beside it; "-u" alone fails because nothing lists,
// and an unlisted letter fails at once.
bool onlyListing(std::string_view word, std::string_view rest, const listingOptions& o) {
  bool listing = false;
  for (auto f : unquotedFields(rest)) {
    if (!f.starts_with('-')) continue;
    if (f.starts_with("--")) {
      // Cuts off a value given with an equals sign, so "--list=x" is looked up as "--list".
      // Without one, the whole field is the name.
      std::string_view name = f.substr(0, f.find('='));
      if (o.listing_long.contains(name)) {
        listing = true;
      } else if (!o.other_long.contains(name)) {
        return false;
      }
      continue;
    }
    for (char c : f.substr(1)) {
      if (o.listing_letters.find(c) != std::string_view::npos) {
        listing = true;
      } else if (o.other_letters.find(c) == std::string_view::npos) {
        return false;
      }
    }
  }
  if (word == "parted" && !listing) {
    // parted DEVICE print: the commands after the device only print.
    auto ops = plainOperands(rest);
    // A device without a command would open parted for interactive editing, so at least two
    // operands are required.
    if (ops.size() < 2) return false;
    // Starts at 1 to skip the device. "parted -s /dev/sda print" passes, while "print rm 1" after
    // the device fails at rm.
    for (size_t i = 1; i < ops.size(); ++i) {
      if (ops[i] != "print" && ops[i] != "p") return false;
    }
    return true;
  }
  return listing;
}

// Any use of a known partitioning tool is a hit unless it is shown to be help or a listing, so
// options not in the tables are refused.
ruleHit rulePartition(std::string_view word, std::string_view rest) {
  auto it = partitioners().find(word);
  if (it == partitioners().end()) return {};
  if (onlyHelp(rest) || onlyListing(word, rest, it->second)) return {};
  return hit(fmt::format(
      "that runs {}, which partitions or wipes host disks. If the user asked to manage a disk, "
      "ask them to run the command themselves.",
      word));
}

// --- raw writes onto a device ---

bool diskDevice(std::string_view target) {
  static const Names kHarmless = {"/dev/null",   "/dev/zero", "/dev/full",   "/dev/stdout",
                                  "/dev/stderr", "/dev/tty",  "/dev/random", "/dev/urandom"};
  const std::string c = slashClean(target);
  if (!c.starts_with("/dev/") || kHarmless.contains(c)) return false;
  for (std::string_view p : {"/dev/fd/", "/dev/shm/", "/dev/pts/"}) {
    if (c.starts_with(p)) return false;
  }
  return true;
}

ruleHit ruleDiskWrite(std::string_view word, std::string_view rest) {
  if (word != "dd") return {};
  for (auto f : unquotedFields(rest)) {
    if (!f.starts_with("of=")) continue;
    // Unquotes a second time because quotes may surround only the value, as in of="/dev/sda",
    // where they do not enclose the whole field.
    std::string_view target = unquote(f.substr(3));
    if (diskDevice(target)) {
      return hit(fmt::format(
          "that writes raw data onto the disk device {}, which destroys the partitions and "
          "filesystems it holds. If the user asked to write a disk image, ask them to run the "
          "command themselves.",
          target));
    }
  }
  return {};
}

// --- boot entries and boot loader ---

ruleHit ruleBootConfig(std::string_view word, std::string_view rest) {
  // Doubles as the result: it stays empty while nothing changes the boot setup, and otherwise
  // holds the text shown in the message.
  std::string shown;
  if (word == "efibootmgr") {
    static const Names kReadOnly = {"--verbose", "--quiet", "--help", "--version"};
    for (auto f : unquotedFields(rest)) {
      if (!f.starts_with('-')) continue;
      if (kReadOnly.contains(f)) continue;
      // Accepts bundles made up entirely of v, q and V. "-vq" is passed over, but "-vo" contains o
      // and is reported. The size check keeps a lone "-" from passing as an empty bundle.
      if (!f.starts_with("--") && f.size() > 1 &&
          f.substr(1).find_first_not_of("vqV") == std::string_view::npos) {
        continue;
      }
      shown = fmt::format("efibootmgr {}", f);
      break;
    }
  } else if (word == "grub-install" && !onlyHelp(rest)) {
    shown = "grub-install";
  }
  if (shown.empty()) return {};
  return hit(fmt::format(
      "that modifies the boot configuration ({}), which can make the machine unbootable. Only the "
      "user can decide to change it.",
      shown));
}

// --- subvolumes, datasets, logical volumes ---

bool abbreviates(std::string_view word, std::string_view full, size_t min) {
  return word.size() >= min && full.starts_with(word);
}

ruleHit ruleVolumeDelete(std::string_view word, std::string_view rest) {
  auto ops = plainOperands(rest);
  if (word == "btrfs" && ops.size() >= 2 && abbreviates(ops[0], "subvolume", 2) &&
      abbreviates(ops[1], "delete", 1)) {
    return hit(
        "that deletes btrfs subvolumes and the snapshots and files they hold. Only the user can "
        "decide to delete them.");
  }
  // Only the first operand names the subcommand, so a dataset called destroy elsewhere on the line
  // does not match.
  if (word == "zfs" && !ops.empty() && ops[0] == "destroy") {
    return hit(
        "that destroys ZFS datasets or snapshots and the data they hold. Only the user can decide "
        "to delete them.");
  }
  if (word == "lvremove" && !onlyHelp(rest)) {
    return hit(
        "that removes LVM logical volumes and the data they hold. Only the user can decide to "
        "delete them.");
  }
  return {};
}

// --- host power ---

ruleHit power(std::string_view shown) {
  return hit(fmt::format(
      "that controls host power ({}). Only the user can decide to stop the machine; ask them to "
      "run it.",
      shown));
}

// Direct power commands are hits unless all their fields are harmless, while systemctl and init
// are judged by their first operand. "systemctl status reboot" therefore passes.
ruleHit ruleHostPower(std::string_view word, std::string_view rest) {
  if (word == "shutdown") {
    // Cancelling a pending shutdown is allowed, but only when nothing else stands beside it:
    // "shutdown -c now" is still a hit.
    if (allFieldsIn(rest, {"-c", "--help", "--version"})) return {};
    return power(word);
  }
  if (word == "reboot" || word == "poweroff" || word == "halt") {
    if (allFieldsIn(rest, {"--help", "--version"})) return {};
    return power(word);
  }
  auto ops = plainOperands(rest);
  if (word == "systemctl" && !ops.empty() &&
      (ops[0] == "poweroff" || ops[0] == "reboot" || ops[0] == "halt")) {
    for (auto f : unquotedFields(rest)) {
      if (f == "-h" || f == "--help") return {};
    }
    return power(fmt::format("systemctl {}", ops[0]));
  }
  if (word == "init" && !ops.empty() && (ops[0] == "0" || ops[0] == "6")) {
    for (auto f : unquotedFields(rest)) {
      if (f == "--help") return {};
    }
    return power(fmt::format("init {}", ops[0]));
  }
  return {};
}

class posixRules final : public destructivePolicy {
 public:
  const std::vector<destructiveRule>& rules() const override { return rules_; }
  bool ampersandSeparates() const override { return true; }

 private:
  // The rules match different command words, so their order does not change which message a
  // command gets.
  std::vector<destructiveRule> rules_ = {ruleRemoveTree, rulePartition,  ruleFormat,
                                         ruleDiskWrite,  ruleBootConfig, ruleVolumeDelete,
                                         ruleHostPower};
};

}  // namespace

// Shares one policy for the whole process, built on first call, so the returned reference stays
// valid for callers.
const destructivePolicy& posixPolicy() {
  static const posixRules policy;
  return policy;
}

// Checks each segment of a command line, so "cd /tmp && reboot" is caught at its second part. The
// rules see the word left after unwrapCommandWord rather than the first word as typed. The first
// hit ends the search, and an empty result means no rule matched.
ruleHit destructiveCommandError(std::string_view command) {
  const destructivePolicy& policy = posixPolicy();
  for (const auto& seg : shellCommandSegmentsFor(command, policy.ampersandSeparates())) {
    shellCommand c = firstShellCommand(seg.text);
    // A segment without a command word gives the rules nothing to judge, and the same holds after
    // unwrapping.
    if (!c.found) continue;
    c = unwrapCommandWord(c.word, c.rest);
    if (!c.found) continue;
    for (const auto& rule : policy.rules()) {
      if (ruleHit h = rule(c.word, c.rest); h.hit) return h;
    }
  }
  return {};
}

}  // namespace oru::tools::bash
