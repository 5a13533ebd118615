// Files attached to the next prompt: the list, their kinds, the chips drawn above the composer
// and the delete mode that removes chips from the keyboard.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/termui/cell.h"
#include "platform/termui/msg.h"

namespace oru::ui::tui::attachments {

struct Attachment {
  std::string Path;
  std::string Name;
  std::string Mime;
  std::string Content;  // bytes
  int64_t Size = 0;
};

enum class Kind { kImage, kMarkdown, kText, kBinary };
Kind KindOf(const Attachment& a);

struct Styles {
  platform::termui::Style Normal, Deleting, Image, Markdown, Text, Binary, Remove;
};

class Renderer {
 public:
  void SetStyles(const Styles* styles) { styles_ = styles ? *styles : Styles{}; }
  std::string Render(const std::vector<Attachment>& items, bool deleting, bool show_remove,
                     int width) const;

 private:
  Styles styles_;
};

class Model {
 public:
  explicit Model(std::shared_ptr<Renderer> renderer = std::make_shared<Renderer>())
      : renderer_(std::move(renderer)) {}
  void Add(std::string path, std::string name, std::string mime, std::string content,
           int64_t size);
  bool Remove(int index);
  void Reset();
  const std::vector<Attachment>& List() const { return items_; }
  int Len() const { return static_cast<int>(items_.size()); }
  void ToggleDeleteMode();
  bool InDeleteMode() const { return deleting_; }
  std::string Render(int width) const;
  std::shared_ptr<Renderer> GetRenderer() const { return renderer_; }
  // Whether the key was taken.
  bool HandleKey(const platform::termui::Msg& msg);

 private:
  std::shared_ptr<Renderer> renderer_;
  std::vector<Attachment> items_;
  bool deleting_ = false;
};

}  // namespace oru::ui::tui::attachments
