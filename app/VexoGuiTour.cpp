/*
 * Walks a form through its tab pages, then through the steps of an optional callback, then through
 * the registered dialogs, one step per timer tick, and logs each step with the time. A step is
 * audited at the start of the following tick, after the form has had an interval to lay itself out
 * and paint. When a tick finds no further step, it writes the totals, closes the form and quits
 * the application. StartGuiTour begins all this only if VEXO_GUI_TOUR names a log file.
 */
#include "VexoGuiTour.h"

#include <QApplication>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTime>
#include <QTimer>
#include <QWidget>
#include <charconv>
#include <cstdlib>
#include <fstream>

#include "VexoFormFit.h"
#include "VexoTypes.h"

namespace vexo {

namespace {
// True just while TimerTick closes the form, so that code running during the close can tell the
// tour's close from a user's.
bool gTourClosing = false;
}  // namespace

namespace {

// An unset variable and an empty one give the same result.
std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

std::string Now() { return QTime::currentTime().toString("hh:mm:ss.zzz").toStdString(); }

// An exception_ptr cannot be inspected directly, so it is thrown again and caught by type;
// something not derived from std::exception has no text to offer.
std::string ErrorText(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "unknown error";
    }
}

// The tab widget whose page Sheet is (the page sits in the tab widget's page stack).
QTabWidget* OwningTabWidget(QWidget* sheet) {
    QWidget* stack = sheet ? sheet->parentWidget() : nullptr;
    auto* tabs = stack ? qobject_cast<QTabWidget*>(stack->parentWidget()) : nullptr;
    // Checks both the page stack between sheet and tab widget and the page's index, so another
    // widget inside a tab widget, such as a corner widget, is not taken for a page.
    return tabs && qobject_cast<QStackedWidget*>(stack) && tabs->indexOf(sheet) >= 0 ? tabs : nullptr;
}

// Goes depth first and lists a page before the pages nested in it, giving names such as
// "/tabs:Data/inner:Raw". Other containers are searched but add nothing to the name. Child windows
// are left out because they are not part of this form's surface.
void CollectChildren(QWidget* control, const std::string& path, TGuiTourSteps& list) {
    for (QObject* o : control->children()) {
        auto* c = qobject_cast<QWidget*>(o);
        if (!c || c->isWindow()) continue;
        if (auto* tabs = qobject_cast<QTabWidget*>(c)) {
            for (int i = 0; i < tabs->count(); ++i) {
                // Skipping a hidden tab also skips the tab widgets inside its page.
                if (!tabs->isTabVisible(i)) continue;
                const std::string name =
                    path + "/" + tabs->objectName().toStdString() + ":" + tabs->tabText(i).toStdString();
                list.push_back({name, tabs->widget(i)});
                CollectChildren(tabs->widget(i), name, list);
            }
        } else {
            CollectChildren(c, path, list);
        }
    }
}

}  // namespace

void AppendLineToFile(const std::string& fileName, const std::string& line) {
    if (fileName.empty()) return;
    try {
        // Opened and closed for each line, so what was logged is already handed to the system if
        // the program dies in a later step. Binary mode keeps the "\r\n" from being expanded again
        // on Windows.
        std::ofstream f(fileName, std::ios::binary | std::ios::app);
        const std::string text = line + "\r\n";
        f.write(text.data(), static_cast<std::streamsize>(text.size()));
    } catch (...) {
        // The tour's files never stop the tour.
    }
}

void CollectTourSteps(QWidget* control, const std::string& path, TGuiTourSteps& list) {
    if (control) CollectChildren(control, path, list);
}

// Climbs from the sheet to its window and switches each tab widget on the way, since a nested page
// stays invisible while an outer page is not current. A null sheet does nothing.
void ActivateTabSheet(QWidget* sheet) {
    for (QWidget* w = sheet; w; w = w->parentWidget()) {
        if (QTabWidget* tabs = OwningTabWidget(w)) tabs->setCurrentWidget(w);
        if (w->isWindow()) break;
    }
}

int GuiTourIntervalMs() {
    const std::string v = Env("VEXO_GUI_TOUR_MS");
    int ms = 0;
    const auto r = std::from_chars(v.data(), v.data() + v.size(), ms);
    // The whole text must be one number of at least 0. "500ms", " 500", "-1" and a value too large
    // for int all give 2500, while "0" is accepted.
    if (v.empty() || r.ec != std::errc() || r.ptr != v.data() + v.size() || ms < 0) return 2500;
    return ms;
}

// The form becomes the parent, so the tour and its timer end with it. The timer is only prepared
// here; StartGuiTour starts it.
TGuiTour::TGuiTour(QWidget* form, TGuiTourStepFunction stepFunction, std::string logFile,
                   std::string auditFile, int intervalMs)
    : QObject(form),
      FForm(form),
      FLogFile(std::move(logFile)),
      FStepFunction(std::move(stepFunction)),
      FAuditFile(std::move(auditFile)) {
    setObjectName("GuiTour");
    FTimer = new QTimer(this);
    FTimer->setInterval(intervalMs);
    connect(FTimer, &QTimer::timeout, this, [this] {
        // An exception must not leave a slot and enter Qt's event loop. It is logged instead, and
        // the timer goes on with the next tick.
        try {
            TimerTick();
        } catch (...) {
            LogLine("  " + ErrorText(std::current_exception()));
        }
    });
}

// The dialog on show is created without a parent, so nothing else would delete it along with the
// tour.
TGuiTour::~TGuiTour() { CloseDialog(); }

void TGuiTour::LogLine(const std::string& line) { AppendLineToFile(FLogFile, line); }

// For problems found outside AuditLayout. They count as findings but are not checked for repeats.
void TGuiTour::AuditNote(const std::string& text) {
    if (FAuditFile.empty()) return;
    ++FFindings;
    AppendLineToFile(FAuditFile, text);
}

// With no form given, the tour's own form is audited. An audit that throws becomes a finding
// itself, so the failure shows up in the file and in the count.
void TGuiTour::AuditStep(const std::string& stepName, QWidget* form) {
    if (FAuditFile.empty()) return;
    if (!form) form = FForm.data();
    if (!form) return;
    if (!FSeen) FSeen = std::make_unique<std::set<std::string>>();
    const std::string formName = form->objectName().toStdString();
    TStringArray findings;
    try {
        AuditLayout(form, formName, findings);
    } catch (...) {
        findings = {formName + ": audit failed: " + ErrorText(std::current_exception())};
    }
    for (const std::string& f : findings) {
        // The same finding usually returns on later steps. It is compared without the step name,
        // so it is written and counted once, under the step where it first appeared.
        if (!FSeen->insert(f).second) continue;
        AppendLineToFile(FAuditFile, f + "   [" + stepName + "]");
        ++FFindings;
    }
}

void TGuiTour::CloseDialog() {
    if (!FDialog) {
        FDialog = nullptr;
        return;
    }
    try {
        FDialog->hide();
        // Deleted at once rather than with deleteLater, so the old dialog is gone before the next
        // one is created.
        delete FDialog.data();
    } catch (...) {
        LogLine("  " + ErrorText(std::current_exception()));
    }
    FDialog = nullptr;
}

// Shows the next dialog or dialog page and returns its step name, or an empty string when the list
// is finished. FDialogStep is -1 for the dialog as first shown, then the index of its page: a
// dialog with two pages takes three calls, and the fourth closes it and opens the next one.
std::string TGuiTour::DialogStep() {
    const std::vector<TGuiTourDialogEntry>& entries = GuiTourDialogs();
    for (;;) {
        if (FDialog) {
            // FStepName still holds the previous step here, because TimerTick assigns the new name
            // only after this function returns.
            AuditStep(FStepName, FDialog.data());
            ++FDialogStep;
            if (FDialogSteps && FDialogStep < static_cast<int>(FDialogSteps->size())) {
                const TGuiTourStep& step = (*FDialogSteps)[FDialogStep];
                try {
                    ActivateTabSheet(step.Sheet.data());
                } catch (...) {
                    LogLine("  " + ErrorText(std::current_exception()));
                }
                return entries[FDialogIndex].Name + step.Name;
            }
            CloseDialog();
            ++FDialogIndex;
        }
        if (FDialogIndex >= static_cast<int>(entries.size())) return {};
        const TGuiTourDialogEntry entry = entries[FDialogIndex];
        try {
            QWidget* dialog = nullptr;
            // The first source that is set wins. newInstance returns null for a class without an
            // invokable constructor, which ends in the "not created" error below.
            if (entry.FactoryMethod)
                dialog = entry.FactoryMethod(nullptr);
            else if (entry.Factory)
                dialog = entry.Factory(nullptr);
            else if (entry.FormClass)
                dialog = qobject_cast<QWidget*>(entry.FormClass->newInstance());
            if (!dialog) throw EVexoError("not created");
            FDialog = dialog;
            if (!FDialogSteps) FDialogSteps = std::make_unique<TGuiTourSteps>();
            FDialogSteps->clear();
            CollectTourSteps(dialog, "", *FDialogSteps);
            FDialogStep = -1;
            dialog->show();
            return "dialog " + entry.Name;
        } catch (...) {
            const std::string msg = ErrorText(std::current_exception());
            // A dialog that cannot be built is noted as a finding, any half-shown window is
            // removed, and the loop goes straight to the next entry without using up a tick.
            AuditNote(entry.Name + ": cannot show: " + msg);
            LogLine("  " + entry.Name + ": " + msg);
            CloseDialog();
            ++FDialogIndex;
        }
    }
}

void TGuiTour::TimerTick() {
    QWidget* form = FForm.data();
    if (!form) {
        FTimer->stop();
        return;
    }
    if (FInDialogs) {
        FStepName = DialogStep();
    } else {
        if (!FSteps) {
            FSteps = std::make_unique<TGuiTourSteps>();
            LogLine("0 " + Now() + " " + form->windowTitle().toStdString() + " (start, " +
                    std::to_string(form->width()) + "x" + std::to_string(form->height()) + ")");
            CollectTourSteps(form, "", *FSteps);
            FStepIndex = -1;
            AuditStep("start");
        } else if (!FStepName.empty()) {
            AuditStep(FStepName);
        }
        ++FStepIndex;
        FStepName.clear();
        const int tabSteps = static_cast<int>(FSteps->size());
        if (FStepIndex < tabSteps) {
            const TGuiTourStep& step = (*FSteps)[FStepIndex];
            try {
                ActivateTabSheet(step.Sheet.data());
            } catch (...) {
                LogLine("  " + ErrorText(std::current_exception()));
            }
            FStepName = step.Name;
        } else if (FStepFunction) {
            try {
                // The index runs on past the pages, and the callback counts from 0: with three
                // pages, index 3 calls it with 0. An empty name ends this phase, and so does an
                // exception.
                FStepName = FStepFunction(FStepIndex - tabSteps);
            } catch (...) {
                LogLine("  " + ErrorText(std::current_exception()));
                FStepName.clear();
            }
        }
        if (FStepName.empty()) {
            // The change to the dialogs happens within the same tick, so the empty name does not
            // end the tour unless there is no dialog to show either.
            FInDialogs = true;
            FDialogIndex = 0;
            FStepName = DialogStep();
        }
    }
    if (FStepName.empty()) {
        // Stopped first, so that no further tick can arrive if closing the form runs an event loop
        // of its own.
        FTimer->stop();
        if (!FAuditFile.empty()) AppendLineToFile(FAuditFile, std::to_string(FFindings) + " finding(s)");
        LogLine(std::to_string(FTick + 1) + " " + Now() + " end");
        gTourClosing = true;
        form->close();
        gTourClosing = false;
        QCoreApplication::quit();
        return;
    }
    ++FTick;
    LogLine(std::to_string(FTick) + " " + Now() + " " + FStepName);
}

bool GuiTourClosing() { return gTourClosing; }

// Returns null when no log file is named or there is no form. An empty VEXO_LAYOUT_AUDIT leaves
// the tour running with the audit switched off. The form owns the returned object, so the caller
// must not delete it after the form is gone.
TGuiTour* StartGuiTour(QWidget* form, TGuiTourStepFunction stepFunction) {
    const std::string log = Env("VEXO_GUI_TOUR");
    if (log.empty() || !form) return nullptr;
    auto* tour =
        new TGuiTour(form, std::move(stepFunction), log, Env("VEXO_LAYOUT_AUDIT"), GuiTourIntervalMs());
    tour->Timer()->start();
    return tour;
}

}  // namespace vexo
