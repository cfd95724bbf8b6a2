/*
 * Copies the values of a form's saved controls to and from a window's widgets, found by object
 * name under a root widget, and converts fonts with their colours to and from stored text.
 * LoadControls and StoreControls walk the same list of saved names, each split into a control and
 * a property. Both skip names that don't split, controls with no widget, and widgets of a type the
 * property does not fit. A font label keeps its font text in a dynamic property that ShowFont sets
 * and that StoreControls and LabelFont read back.
 */
#include "client/windows/form_binding.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QVariant>

#include "platform/qt_text.h"

namespace tavrel::client::windows {
namespace {

// The dynamic property under which ShowFont leaves a label's font text for StoreControls and
// LabelFont.
constexpr const char* kFontProperty = "tavrelFont";

QStringList ItemList(const std::vector<std::string>& items) {
  QStringList out;
  for (const std::string& item : items) out << Q(item);
  return out;
}

}  // namespace

void LoadControls(const FormControls& form, QWidget& root) {
  for (const std::string& name : form.design().saved) {
    const auto parts = SplitValueName(name);
    if (!parts) continue;
    const std::string control = parts->first;
    const std::string property = parts->second;
    QWidget* widget = root.findChild<QWidget*>(QString::fromStdString(control));
    if (widget == nullptr) continue;
    if (property == kChecked) {
      if (auto* button = qobject_cast<QAbstractButton*>(widget)) button->setChecked(form.Checked(control));
    } else if (property == kText) {
      if (auto* edit = qobject_cast<QLineEdit*>(widget)) {
        edit->setText(QString::fromStdString(form.Text(control)));
      } else if (auto* combo = qobject_cast<QComboBox*>(widget)) {
        // findText gives -1 for text not in the list, which leaves the combo box with no current
        // item.
        combo->setCurrentIndex(combo->findText(QString::fromStdString(form.Text(control))));
      }
    } else if (property == kItems) {
      if (auto* list = qobject_cast<QListWidget*>(widget)) {
        list->clear();
        list->addItems(ItemList(form.Items(control)));
      } else if (auto* combo = qobject_cast<QComboBox*>(widget)) {
        combo->clear();
        combo->addItems(ItemList(form.Items(control)));
      }
    } else if (property == kTag) {
      if (auto* combo = qobject_cast<QComboBox*>(widget)) {
        const int index = form.Tag(control);
        // An index outside the items falls back to the first item, or to -1 when the box is empty:
        // with three items, a stored 5 chooses 0.
        combo->setCurrentIndex(index >= 0 && index < combo->count() ? index : (combo->count() > 0 ? 0 : -1));
      }
    } else if (property == kFont) {
      if (auto* label = qobject_cast<QLabel*>(widget)) {
        // Stored text that is not a font keeps whatever LabelFont reads from the label now.
        ShowFont(*label, FontFromText(form.Font(control), LabelFont(*label)));
      }
    }
  }
}

void StoreControls(const QWidget& root, FormControls& form) {
  for (const std::string& name : form.design().saved) {
    const auto parts = SplitValueName(name);
    if (!parts) continue;
    const std::string control = parts->first;
    const std::string property = parts->second;
    const QWidget* widget = root.findChild<QWidget*>(QString::fromStdString(control));
    if (widget == nullptr) continue;
    ControlValues& values = form.Raw(control);
    if (property == kChecked) {
      // Each radio button gives its own state: the group is already consistent on screen.
      if (const auto* button = qobject_cast<const QAbstractButton*>(widget)) values.checked = button->isChecked();
    } else if (property == kText) {
      if (const auto* edit = qobject_cast<const QLineEdit*>(widget)) {
        values.text = edit->text().toStdString();
      } else if (const auto* combo = qobject_cast<const QComboBox*>(widget)) {
        values.text = combo->currentText().toStdString();
      }
    } else if (property == kItems) {
      std::vector<std::string> items;
      if (const auto* list = qobject_cast<const QListWidget*>(widget)) {
        for (int i = 0; i < list->count(); ++i) items.push_back(list->item(i)->text().toStdString());
        // Items of any other widget type leave the stored list as it was.
        values.items = std::move(items);
      } else if (const auto* combo = qobject_cast<const QComboBox*>(widget)) {
        for (int i = 0; i < combo->count(); ++i) items.push_back(combo->itemText(i).toStdString());
        values.items = std::move(items);
      }
    } else if (property == kTag) {
      // No current item (-1) is stored as 0.
      if (const auto* combo = qobject_cast<const QComboBox*>(widget)) values.tag = std::max(combo->currentIndex(), 0);
    } else if (property == kFont) {
      if (const auto* label = qobject_cast<const QLabel*>(widget)) {
        const QVariant text = label->property(kFontProperty);
        // A label that ShowFont never set leaves the stored font as it was.
        if (text.isValid()) values.font = text.toString().toStdString();
      }
    }
  }
}

std::optional<FontChoice> ParseFontText(std::string_view text) {
  const QString all = Q(text).trimmed();
  if (all.isEmpty()) return std::nullopt;
  // Only the first ';' splits the text: "Verdana,8;red" gives the font from "Verdana,8" and the
  // colour red. A colour part that is not a colour leaves the default colour, and the font still
  // counts.
  const qsizetype split = all.indexOf(QLatin1Char(';'));
  FontChoice choice;
  if (!choice.font.fromString(split < 0 ? all : all.left(split))) return std::nullopt;
  if (split >= 0) {
    const QColor colour = QColor::fromString(all.mid(split + 1).trimmed());
    if (colour.isValid()) choice.colour = colour;
  }
  return choice;
}

FontChoice FontFromText(std::string_view text, const FontChoice& fallback) {
  return ParseFontText(text).value_or(fallback);
}

std::string FontToText(const FontChoice& choice) {
  QString text = choice.font.toString();
  // With an invalid colour no ';' part is written, which ParseFontText reads back as the default
  // colour.
  if (choice.colour.isValid()) text += QLatin1Char(';') + choice.colour.name();
  return text.toStdString();
}

void ShowFont(QLabel& label, const FontChoice& choice) {
  label.setFont(choice.font);
  QPalette palette = label.palette();
  // Without a colour of its own, the label takes its parent's text colour, or keeps its own when
  // it has no parent.
  palette.setColor(QPalette::WindowText, choice.colour.isValid() ? choice.colour : label.parentWidget() != nullptr
                                                                                       ? label.parentWidget()->palette().color(QPalette::WindowText)
                                                                                       : palette.color(QPalette::WindowText));
  label.setPalette(palette);
  label.setProperty(kFontProperty, QString::fromStdString(FontToText(choice)));
  label.setToolTip(choice.font.family() + QStringLiteral(", ") + QString::number(choice.font.pointSizeF()));
}

FontChoice LabelFont(const QLabel& label) {
  const QVariant text = label.property(kFontProperty);
  // Property text that no longer parses falls back to the label's font in the default colour, the
  // same as a label without the property.
  if (text.isValid()) return FontFromText(text.toString().toStdString(), FontChoice{label.font(), QColor()});
  return FontChoice{label.font(), QColor()};
}

void KeepPrivate(const std::string& path) {
  const QString file = QString::fromStdString(path);
  // An empty path or a missing file is left alone. Otherwise only the owner may read and write the
  // file, and no execute, group or other rights remain.
  if (!path.empty() && QFile::exists(file)) QFile::setPermissions(file, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

}  // namespace tavrel::client::windows
