// Font fitting of the program's forms and the layout audit. The forms are designed at 120 dpi
// for the standard system font; with VEXO_FONT_FIT set to a factor of at least 1.03 every
// program form is enlarged once by that factor when it first becomes visible (size within the
// work area, control bounds, size constraints, list column widths; fonts stay), and its
// word-wrapped labels are then grown to their text. The audit lists controls outside their
// parent, overlapping siblings, cut texts and too narrow combo boxes.
#pragma once

#include <QObject>
#include <string>

#include "VexoShellServices.h"
#include "VexoTypes.h"

class QEvent;
class QWidget;

namespace vexo {

// VEXO_FONT_FIT read with '.' as decimal separator; 1.0 when empty or not a number; at most 4.
double FontFitFactor();
// The factor read by InstallFontFit (1.0 before it ran or when it did nothing).
double InstalledFontFitFactor();
// Reads the factor once and, when it is at least 1.03, installs the form-visible handler.
void InstallFontFit();

// Owns the handler of forms becoming visible; one instance for the run.
class TFontFitHandler : public QObject {
  public:
    bool eventFilter(QObject* watched, QEvent* event) override;
};

// Fits a program form the first time it is shown (toolkit forms and dialogs stay as they are).
void FontFitFormVisible(QWidget* form);
// Enlarges the form and its controls by Factor (at least 1.03); the factor applied or 1.0.
double ScaleFormForFontFit(QWidget* form, double factor);
// Grows word-wrapped labels to their text and pushes what lies below them down; True when
// anything grew or moved.
bool FitWrappedLabels(QWidget* form);

// A design length (120 dpi) in pixels of Control's form: the screen's density and the form's
// font-fit factor applied, rounded half to even.
int FontFitPx(const QWidget* control, double designPixels);

struct TTextMeasure {
    int Width = 0;
    int Height = 0;
};
// Text size in the control's font: one line for MaxWidth 0, else word-wrapped at MaxWidth;
// '&' counts as a plain character.
TTextMeasure MeasureText(const QWidget* control, const std::string& text, int maxWidth);

// Appends the layout findings of Control's subtree, each line beginning with Prefix.
void AuditLayout(const QWidget* control, const std::string& prefix, TStringArray& list);
// Name of the control (or "<" + class + ">") after its parents' path, starting below the form.
std::string ControlPath(const QWidget* control);
// Single '&' removed, "&&" turned into '&'.
std::string StripAccelChars(const std::string& caption);
// Visible with width and height above 0.
bool IsShownControl(const QWidget* control);

}  // namespace vexo
