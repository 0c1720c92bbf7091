// The calibration-frames dialog: four file lists (dark, flat, flat dark, bias) with Add,
// Remove and Clear, a trial build of the masters with its report, OK and Cancel.
#pragma once

#include <QDialog>
#include <QStringList>
#include <functional>
#include <string>

#include "VexoCalibration.h"

class QFileDialog;
class QGroupBox;
class QLabel;
class QListWidget;
class QPlainTextEdit;
class QPushButton;
class QWidget;

namespace vexo {

class TVexoCalibForm;

// Filter of the frames' file-open dialog, in the suite's "name|patterns|..." notation.
extern const char* const kCalibFramesFilter;
// The same filter as the toolkit's name filters ("Images (*.fits *.fit ...)", "All files (*)").
QStringList DialogNameFilters(const std::string& filter);

// Runs the form's file-open dialog; True with the chosen files when the user confirmed.
// Drivers and tests replace it; the default shows OpenFramesDialog modally.
using TCalibChooseFiles = std::function<bool(TVexoCalibForm& form, QStringList& files)>;
extern TCalibChooseFiles CalibChooseFiles;
void ResetCalibChooseFiles();

class TVexoCalibForm : public QDialog {
    Q_OBJECT
  public:
    explicit TVexoCalibForm(QWidget* owner);

    QLabel* lbIntro = nullptr;
    QWidget* pnLists = nullptr;
    QGroupBox* gbDark = nullptr;
    QGroupBox* gbFlat = nullptr;
    QGroupBox* gbFlatDark = nullptr;
    QGroupBox* gbBias = nullptr;
    QListWidget* lbDark = nullptr;
    QListWidget* lbFlat = nullptr;
    QListWidget* lbFlatDark = nullptr;
    QListWidget* lbBias = nullptr;
    QPushButton* btDarkAdd = nullptr;
    QPushButton* btDarkRemove = nullptr;
    QPushButton* btDarkClear = nullptr;
    QPushButton* btFlatAdd = nullptr;
    QPushButton* btFlatRemove = nullptr;
    QPushButton* btFlatClear = nullptr;
    QPushButton* btFlatDarkAdd = nullptr;
    QPushButton* btFlatDarkRemove = nullptr;
    QPushButton* btFlatDarkClear = nullptr;
    QPushButton* btBiasAdd = nullptr;
    QPushButton* btBiasRemove = nullptr;
    QPushButton* btBiasClear = nullptr;
    QPlainTextEdit* MemoInfo = nullptr;
    QWidget* pnBottom = nullptr;
    QPushButton* btCheck = nullptr;
    QPushButton* btOK = nullptr;
    QPushButton* btCancel = nullptr;
    QFileDialog* OpenFramesDialog = nullptr;

    // The list box of a kind (clamped to the four kinds).
    QListWidget* KindList(int kind) const;
    void SetLists(const TVexoCalibFiles& files);
    TVexoCalibFiles Lists() const;

  public slots:
    // The kind comes from the Tag property of the sending list or button.
    void AddClick();
    void RemoveClick();
    void ClearClick();
    void CheckClick();

  private:
    int SenderKind() const;
    QGroupBox* NewKindBox(int kind, const char* boxName, const char* caption, const char* listName,
                          const char* prefix, QListWidget*& list, QPushButton*& add, QPushButton*& remove,
                          QPushButton*& clear);
};

// The modal dialog for a measurement's frames; True on OK with the new choice in SingleDark
// and Files (the first dark becomes SingleDark), otherwise both stay unchanged.
bool ExecuteCalibDialog(QWidget* owner, std::string& singleDark, TVexoCalibFiles& files,
                        const std::string& initialDir);
// The GUI tour's copy of the dialog with four empty lists.
QWidget* CreateCalibFormForTour(QWidget* owner);

}  // namespace vexo
