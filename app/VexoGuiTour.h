// The GUI tour: an unattended walk through the user interface for checks by eye and for the
// layout audit. With VEXO_GUI_TOUR naming a log file, a timer shows one step per tick: every
// visible tab sheet of the main window, the steps of an optional step function, then every
// dialog registered with the tour (each with its own tab sheets). Every step is logged with
// its time; with VEXO_LAYOUT_AUDIT naming a findings file the layout audit runs after each
// step and new findings are appended. At the end the tour closes the window and quits.
#pragma once

#include <QObject>
#include <QPointer>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "VexoShellServices.h"

class QTimer;
class QWidget;

namespace vexo {

// Step number beyond the tab steps -> step name; an empty name ends the steps.
using TGuiTourStepFunction = std::function<std::string(int step)>;

struct TGuiTourStep {
    std::string Name;
    QPointer<QWidget> Sheet;
};
using TGuiTourSteps = std::vector<TGuiTourStep>;

// Appends the line with CR LF, creating the file; errors are ignored.
void AppendLineToFile(const std::string& fileName, const std::string& line);
// Appends the tab-sheet steps below Control: path + "/" + tab widget name + ":" + caption.
void CollectTourSteps(QWidget* control, const std::string& path, TGuiTourSteps& list);
// Makes the sheet the current page of its tab widget and of every tab widget above it.
void ActivateTabSheet(QWidget* sheet);
// VEXO_GUI_TOUR_MS as a decimal integer; 2500 when empty or no integer.
int GuiTourIntervalMs();

class TGuiTour : public QObject {
  public:
    TGuiTour(QWidget* form, TGuiTourStepFunction stepFunction, std::string logFile, std::string auditFile,
             int intervalMs);
    ~TGuiTour() override;

    void LogLine(const std::string& line);
    // Audits Form (the main window when none) and appends the findings not seen before.
    void AuditStep(const std::string& stepName, QWidget* form = nullptr);
    void AuditNote(const std::string& text);
    // The next step of the dialog phase; empty when no dialog remains.
    std::string DialogStep();
    void CloseDialog();
    void TimerTick();

    QTimer* Timer() const { return FTimer; }
    int Findings() const { return FFindings; }
    const std::string& StepName() const { return FStepName; }

  private:
    QPointer<QWidget> FForm;
    QTimer* FTimer = nullptr;
    std::string FLogFile;
    std::unique_ptr<TGuiTourSteps> FSteps;
    int FStepIndex = -1;
    TGuiTourStepFunction FStepFunction;
    std::string FStepName;
    std::string FAuditFile;
    std::unique_ptr<std::set<std::string>> FSeen;
    int FFindings = 0;
    bool FInDialogs = false;
    int FTick = 0;
    int FDialogIndex = 0;
    QPointer<QWidget> FDialog;
    std::unique_ptr<TGuiTourSteps> FDialogSteps;
    int FDialogStep = -1;
};

// True while a tour closes its window at the end: nobody is there to answer a prompt.
bool GuiTourClosing();

// Starts the tour owned by Form when VEXO_GUI_TOUR is set; returns it, or nullptr.
TGuiTour* StartGuiTour(QWidget* form, TGuiTourStepFunction stepFunction = {});

}  // namespace vexo
