// Three services of the application shell that the report's windows use: the GUI tour's
// registry of dialogs, the height fitting of word-wrapped labels and the program icon as an
// opaque picture.
#pragma once

#include <QColor>
#include <QImage>
#include <QObject>
#include <functional>
#include <string>
#include <vector>

class QLabel;
class QWidget;
struct QMetaObject;

namespace vexo {

// Builds a new form (not shown) with sample contents for the given owner.
using TGuiTourDialogFactory = std::function<QWidget*(QWidget* owner)>;

struct TGuiTourDialogEntry {
    std::string Name;
    const QMetaObject* FormClass = nullptr;  // created with the application as owner without a factory
    TGuiTourDialogFactory Factory;
    TGuiTourDialogFactory FactoryMethod;
};

// Appends an entry unless the name is registered already (names compared exactly).
void RegisterGuiTourDialogEx(const std::string& name, const QMetaObject* formClass,
                             const TGuiTourDialogFactory& factory,
                             const TGuiTourDialogFactory& factoryMethod);
// Ignored for an empty factory.
void RegisterGuiTourDialog(const std::string& name, const TGuiTourDialogFactory& factory);
// The registered dialogs in registration order.
const std::vector<TGuiTourDialogEntry>& GuiTourDialogs();

// Grows a visible word-wrapped label with a caption to the height its text needs (or its
// parent, when the label fills it), moves the siblings below it down and grows the parent
// by the same amount. Returns the growth in pixels; 0 when the text fits. Never shrinks.
int FitLabelHeight(QLabel* label);

// Marks a form as fitted by the font fit (a child of the form named "VexoFontFitDone"); a form
// whose marker is done is never fitted again.
class TFontFitMarker : public QObject {
  public:
    explicit TFontFitMarker(QWidget* form);
    double Factor = 1.0;  // the factor applied
    bool Done = false;
};
// The fitted form's marker; nullptr when the form was not fitted.
TFontFitMarker* FontFitMarker(const QWidget* form);
// The factor by which the font fit enlarged the form of Control (the control's window): the
// marker's factor when it is done and above 0, else 1. Forms that place their controls
// themselves multiply their design lengths by it.
double FormFitScale(const QWidget* control);

// The application icon as an opaque picture on Background, from the icon image that best
// fits Width x Height; a null image when the application has no icon.
QImage ProgramIconBitmap(int width, int height, const QColor& background);

}  // namespace vexo
