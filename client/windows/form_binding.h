#pragma once
// The settings forms' saved controls on real widgets: the widget named after a control shows
// the form's value and gives it back. Check boxes and radio buttons carry "Checked", line edits
// and combo boxes "Text", list widgets and combo boxes "Items.Strings", a combo box's "Tag" is
// its chosen index, and a label standing for a font carries "Font".
#include <QColor>
#include <QFont>
#include <optional>
#include <string>
#include <string_view>

#include "client/core/form_controls.h"

class QWidget;
class QLabel;

namespace tavrel::client::windows {

void LoadControls(const FormControls& form, QWidget& root);
void StoreControls(const QWidget& root, FormControls& form);

// A font as the options keep it: the font's own text form, then ";" and the colour's name when
// it has one ("Verdana,8" alone is a font in the default colour).
struct FontChoice {
  QFont font;
  QColor colour;  // invalid: the default colour
};
// Empty when the text is not a font.
std::optional<FontChoice> ParseFontText(std::string_view text);
FontChoice FontFromText(std::string_view text, const FontChoice& fallback);
std::string FontToText(const FontChoice& choice);
// The label shows the font in its colour and keeps its text for StoreControls.
void ShowFont(QLabel& label, const FontChoice& choice);
FontChoice LabelFont(const QLabel& label);

// Files that hold the user's passwords, even in string-cipher form, are for the owner only.
void KeepPrivate(const std::string& path);

}  // namespace tavrel::client::windows
