/*
 * Each control keeps its whole visible state in one UiControlState and sends that record to the ui
 * port through Push. Before Attach the port is null, so setters only store values; Attach runs the
 * Attached hook and then pushes the full state once. Setters compare against the stored value and
 * push only on a real change. Labels size themselves from measured text, and the timer turns
 * enable and disable into SetTimer and KillTimer calls.
 */
#include "app/Controls.h"

#include <algorithm>

namespace kestrel {

TControl::TControl(UiKind kind, std::string name, int left, int top, int width, int height, bool visible) {
    s_.kind = kind;
    s_.name = std::move(name);
    s_.left = left;
    s_.top = top;
    s_.width = width;
    s_.height = height;
    s_.visible = visible;
}

void TControl::Attach(IUi* ui, int id, int parent) {
    ui_ = ui;
    s_.id = id;
    s_.parent = parent;
    Attached();
    Push();
}

void TControl::Push() {
    if (ui_ != nullptr) ui_->UpdateControl(s_);
}

// All four single-edge setters go through SetBounds, so its unchanged-bounds check stops a
// redundant window update.
void TControl::SetLeft(int v) { SetBounds(v, s_.top, s_.width, s_.height); }
void TControl::SetTop(int v) { SetBounds(s_.left, v, s_.width, s_.height); }
void TControl::SetWidth(int v) { SetBounds(s_.left, s_.top, v, s_.height); }
void TControl::SetHeight(int v) { SetBounds(s_.left, s_.top, s_.width, v); }

void TControl::SetBounds(int left, int top, int width, int height) {
    if (left == s_.left && top == s_.top && width == s_.width && height == s_.height) return;
    s_.left = left;
    s_.top = top;
    s_.width = width;
    s_.height = height;
    Push();
}

void TControl::SetVisible(bool v) {
    if (s_.visible == v) return;
    s_.visible = v;
    Push();
}

void TControl::SetEnabled(bool v) {
    if (s_.enabled == v) return;
    s_.enabled = v;
    Push();
}

void TControl::SetCaption(const std::string& text) {
    if (s_.text == text) return;
    s_.text = text;
    Push();
}

void TControl::SetFontColor(uint32_t color) {
    if (s_.color == color) return;
    s_.color = color;
    Push();
}

void TControl::SetBold(bool bold) {
    if (s_.bold == bold) return;
    s_.bold = bold;
    Push();
}

TLabel::TLabel(std::string name, int left, int top, const std::string& caption, bool visible, uint32_t color, bool bold)
    : TControl(UiKind::Label, std::move(name), left, top, 0, 16, visible) {
    s_.text = caption;
    s_.color = color;
    s_.bold = bold;
}

// Sends nothing itself. Without a window the caption cannot be measured, so the size stays as
// constructed (0 by 16).
void TLabel::Resize() {
    if (ui_ == nullptr) return;
    const UiSize size = ui_->MeasureText(s_.text, s_.bold);
    s_.width = size.cx;
    s_.height = size.cy;
}

void TLabel::Remeasure() {
    const int w = s_.width, h = s_.height;
    Resize();
    if (s_.width != w || s_.height != h) Push();
}

// The size follows the new text before the single push.
void TLabel::SetCaption(const std::string& text) {
    if (s_.text == text) return;
    s_.text = text;
    Resize();
    Push();
}

TComboBox::TComboBox(std::string name, int left, int top, int width, int itemHeight, bool visible, bool enabled)
    : TControl(UiKind::ComboBox, std::move(name), left, top, width, itemHeight + 6, visible) {
    s_.itemHeight = itemHeight;
    s_.enabled = enabled;
}

void TComboBox::Clear() {
    // With no items and no selection there is nothing to clear, so no update is sent.
    if (s_.items.empty() && s_.itemIndex == -1) return;
    s_.items.clear();
    s_.itemIndex = -1;
    s_.text.clear();
    Push();
}

int TComboBox::AddItem(const std::string& text) {
    s_.items.push_back(text);
    Push();
    return static_cast<int>(s_.items.size()) - 1;
}

// With two items, index 2 and index -5 both become -1 and the text empties. The state is pushed
// even when the index did not change.
void TComboBox::SetItemIndex(int index) {
    if (index < 0 || index >= ItemCount()) index = -1;
    s_.itemIndex = index;
    s_.text = index < 0 ? std::string() : s_.items[static_cast<size_t>(index)];
    Push();
}

std::string TComboBox::Text() const { return s_.itemIndex < 0 ? std::string() : s_.items[static_cast<size_t>(s_.itemIndex)]; }

TProgressBar::TProgressBar(std::string name, int left, int top, int width, int height, bool visible)
    : TControl(UiKind::ProgressBar, std::move(name), left, top, width, height, visible) {}

void TProgressBar::SetPosition(int position) {
    // Clamped to the stored min and max before the comparison. So if a 0..100 bar already shows
    // 100, a request for 150 becomes 100 and sends nothing.
    position = std::clamp(position, s_.min, s_.max);
    if (position == s_.position) return;
    s_.position = position;
    Push();
}

TButton::TButton(std::string name, int left, int top, int width, int height, const std::string& caption, bool visible)
    : TControl(UiKind::Button, std::move(name), left, top, width, height, visible) {
    s_.text = caption;
}

TPanel::TPanel(std::string name, int left, int top, int width, int height, bool visible)
    : TControl(UiKind::Panel, std::move(name), left, top, width, height, visible) {}

TImage::TImage(std::string name, int left, int top, int width, int height)
    : TControl(UiKind::Picture, std::move(name), left, top, width, height) {}

void TTimer::Attach(IUi* ui, std::function<void()> onTimer) {
    ui_ = ui;
    onTimer_ = std::move(onTimer);
}

void TTimer::SetEnabled(bool enabled) {
    // The flag is kept even without a window, but Attach does not start the timer. A timer enabled
    // before Attach runs only after SetEnabled(true) is called again.
    enabled_ = enabled;
    if (ui_ == nullptr) return;
    if (enabled)
        ui_->SetTimer(id_, interval_, onTimer_);
    else
        ui_->KillTimer(id_);
}

void TTimer::SetInterval(uint32_t intervalMs) {
    interval_ = intervalMs;
    // A stopped timer only stores the new interval. A running one is registered again under the
    // same id with it.
    if (enabled_) SetEnabled(true);
}

}  // namespace kestrel
