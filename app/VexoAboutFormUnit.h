// The About dialog of VexoIF: title, version, description, link to the program's web page
// and the build line, with the program icon; the module's own About call and a sample
// dialog for the GUI tour. The program icon picture itself (ProgramIconBitmap) lives with
// the shell services, since the protocol window shows it too.
#pragma once

#include <QDialog>
#include <string>

class QLabel;
class QPushButton;

namespace vexo {

// Address of the program's web page, shown as the link's caption; a setting of the build.
std::string ProgramWebAddress();
// The build line without subtitle: platform, compiler and its version.
std::string BuildInfoText();
// Version text of the running executable; empty when unknown.
std::string ExeFileVersion();

class TVexoAboutForm : public QDialog {
    Q_OBJECT
  public:
    explicit TVexoAboutForm(QWidget* owner);

    QLabel* ImageIcon = nullptr;
    QLabel* lbTitle = nullptr;
    QLabel* lbVersion = nullptr;
    QLabel* lbDescription = nullptr;
    QLabel* lbWeb = nullptr;
    QLabel* lbBuild = nullptr;
    QPushButton* btClose = nullptr;

    // Fits the description's height to its text.
    void FormShow();
    // Opens the program's web page in the system's browser.
    void lbWebClick();
    // Escape and the window's close button end the box like its Close button.
    void reject() override;

  protected:
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    bool FShown = false;
};

// A new, not yet shown About dialog; the caller frees it.
TVexoAboutForm* CreateAboutForm(QWidget* owner, const std::string& title, const std::string& description,
                                const std::string& subtitle, const std::string& version);
// Creates the dialog, shows it modally and frees it.
void ShowAboutBox(QWidget* owner, const std::string& title, const std::string& description,
                  const std::string& subtitle, const std::string& version);
// The About box of VexoIF (About button, logo and menu item of the main window).
void ShowModuleAbout(QWidget* owner);
// The GUI tour's sample About dialog.
QWidget* CreateAboutFormForTour(QWidget* owner);

}  // namespace vexo
