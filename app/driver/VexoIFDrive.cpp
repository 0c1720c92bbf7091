// Drives the main window without a user: opens the files named on the command line (a set
// or interferograms), optionally analyses them, prints the status line and can save a
// picture of the window. For headless checks and for the README's example.
//
//   VexoIFDrive [--analyze] [--page=N] [--shot=file.png] file...
#include <QApplication>
#include <QElapsedTimer>
#include <QPixmap>
#include <QScreen>
#include <QTabWidget>
#include <cstdio>
#include <string>
#include <vector>

#include "IFMainFormUnit.h"
#include "VexoIFMain.h"

int main(int argc, char** argv) {
    QApplication::setApplicationName("VexoIF");
    QApplication app(argc, argv);
    bool analyze = false;
    int page = -1;
    std::string shot;
    vexo::TStringArray files;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--analyze")
            analyze = true;
        else if (a.rfind("--page=", 0) == 0)
            page = std::atoi(a.c_str() + 7);
        else if (a.rfind("--shot=", 0) == 0)
            shot = a.substr(7);
        else
            files.push_back(a);
    }
    // Unattended: every question is answered "No" and printed.
    vexo::MainFormMessageBox = [](QWidget*, const QString& title, const QString& text, int, int) {
        std::printf("[%s] %s\n", title.toStdString().c_str(), text.toStdString().c_str());
        return static_cast<int>(0x00010000);  // QMessageBox::No
    };
    int rc = 0;
    {
        vexo::TIFMainForm form;
        form.ShowMainWindow();
        QApplication::processEvents();
        form.OpenFiles(files);
        std::printf("%s\n", form.StatusText().c_str());
        if (analyze) {
            rc = form.Analyze(true) ? 0 : 1;
            std::printf("%s\n", form.StatusText().c_str());
        }
        if (page >= 0) form.PageMain->setCurrentIndex(page);
        if (!shot.empty()) {
            QElapsedTimer settle;
            settle.start();
            while (settle.elapsed() < 300) QApplication::processEvents(QEventLoop::AllEvents, 50);
            const QPixmap pm = form.grab();
            if (!pm.save(QString::fromStdString(shot))) {
                std::printf("picture not saved: %s\n", shot.c_str());
                rc = 3;
            }
        }
    }
    return rc;
}
