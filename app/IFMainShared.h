// Small tools shared by the main window's source files: text conversion between Qt and the
// program's strings, file-name parts, the screen messages' number format, the typed-number
// rule of the window's fields, and the builders of its labels, pictures, lists and memos.
#pragma once

#include <QString>
#include <string>
#include <utility>
#include <vector>

#include "VexoTypes.h"

class QLabel;
class QMenu;
class QPlainTextEdit;
class QTreeWidget;
class QWidget;

namespace vexo {

class TPictureControl;

inline QString Q(const std::string& s) { return QString::fromStdString(s); }
inline std::string S(const QString& s) { return s.toStdString(); }

// The file name without its folder.
std::string FileNameOnly(const std::string& path);
// The folder of a path without a trailing separator.
std::string FolderOf(const std::string& path);

// Text of a screen message or log line built from a format string ("%.1f" style fields),
// the same in every locale.
template <class... A>
std::string Fmt(const char* format, const A&... args) {
    return FormatInv(format, {TFormatArg(args)...});
}

// The files a text protocol writes beside itself: its pictures and its Zernike table.
std::vector<std::string> ProtocolCompanionFiles(const std::string& protocolFile);

// A typed number: the first ',' becomes '.', blanks are trimmed, then '.' is the only
// decimal separator (a second comma makes the text invalid).
bool ParseTypedNumber(const std::string& text, double& value);

// A plain-text label, optionally word-wrapped (aligned top left) and grey.
QLabel* NewLabel(QWidget* parent, const char* text, bool wrap = false, bool grey = false);
// A picture with the zoom hint and the shared context menu.
TPictureControl* NewPicture(QWidget* parent, const char* name, QMenu* menu);
// The picture shows a message instead of an image.
void MessagePicture(TPictureControl* picture, const std::string& text);
// A single-selection list of rows with these column captions and design widths.
QTreeWidget* NewListView(QWidget* parent, const std::vector<std::pair<const char*, int>>& columns);
// A read-only, unwrapped memo in a monospaced font.
QPlainTextEdit* NewMemo(QWidget* parent);

}  // namespace vexo
