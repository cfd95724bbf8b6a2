#pragma once
// How the pages of the main window are laid out: the tree, each page's title and sections, and
// where the controls of the tag table stand on them. The controls themselves (kind, caption,
// radio group, designed state) come from the tag table.
#include <span>
#include <string_view>
#include <vector>

namespace tavrel::controlpanel {

struct PageEntry {
  enum class Kind {
    kControl,   // a control of the tag table: check box, radio button, edit field or list
    kColumn,    // the radio buttons of a group, one under the other
    kRow,       // the group's name, then its radio buttons side by side
    kText,      // a descriptive paragraph
    kSubPages,  // the Advanced Protocol page's Broadcasting and Multicasting sub-pages
  };
  Kind kind;
  std::string_view name;        // control, group or text
  std::string_view label = {};  // before an edit field
  std::string_view note = {};   // after an edit field, or beside a radio button
};

struct PageSection {
  std::string_view heading;
  std::string_view text;
  std::vector<PageEntry> entries;
  int columns = 1;  // check boxes laid out in this many columns
};

struct PageLayout {
  std::string_view node;   // tree node name (the tag table's page)
  std::string_view title;  // title bar text
  int depth;               // 0 a top node, 1 a child of the top node above it
  std::vector<PageSection> sections;
};

// In tree order.
std::span<const PageLayout> PageLayouts();

// The list editors: list control, the names of its three buttons, and the prompt texts.
struct ListEditor {
  std::string_view list;
  std::string_view add_button, delete_button, edit_button;
  std::string_view add_caption, add_title, add_message;
  std::string_view edit_caption, edit_title, edit_message;
};
std::span<const ListEditor> ListEditors();

// The four switches and the controls they enable.
struct DependentControls {
  std::string_view switch_control;
  std::vector<std::string_view> controls;
};
std::span<const DependentControls> NetworkSwitches();

}  // namespace tavrel::controlpanel
