/*
 * Builds and runs a fixed-size dialog that presents a program: icon, title, version, description,
 * web link and build line. The constructor places empty controls at design coordinates,
 * CreateAboutForm then fills in the texts and the icon, and the first show lets two labels grow to
 * fit their text before the size is frozen again. ShowAboutBox wraps this in a modal call that
 * also frees the dialog. A static object registers a sample dialog with the GUI tour.
 */
#include "VexoAboutFormUnit.h"

#include <QDesktopServices>
#include <QEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPixmap>
#include <QPushButton>
#include <QUrl>
#include <memory>

#include "VexoCommon.h"
#include "VexoFormLayout.h"
#include "VexoShellServices.h"
#include "VexoTypes.h"

#ifndef VEXO_WEB_ADDRESS
// A build may define its own address. It must be a string literal, because ProgramWebAddress()
// returns it as a std::string.
#define VEXO_WEB_ADDRESS "https://www.vexoanalyser.org/vexoif"
#endif

namespace vexo {

namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }

// Takes design coordinates and converts them with DesignPx. The parent's font is copied here, so
// the parent must have its final font before the first call. The parent owns the label.
QLabel* CentredLabel(QWidget* parent, const char* name, int x, int y, int w, int h) {
    auto* l = new QLabel(parent);
    l->setObjectName(name);
    l->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
    l->setGeometry(DesignPx(x), DesignPx(y), DesignPx(w), DesignPx(h));
    l->setFont(parent->font());
    return l;
}

}  // namespace

std::string ExeFileVersion() { return TrimText(ProgramFileVersion()); }

std::string ProgramWebAddress() { return VEXO_WEB_ADDRESS; }

// Clang is tested first because it defines __GNUC__ too and would otherwise be reported as GCC.
std::string BuildInfoText() {
#if defined(__clang__)
    const std::string compiler = std::string("Clang ") + __clang_version__;
#elif defined(__GNUC__)
    const std::string compiler = std::string("GCC ") + __VERSION__;
#else
    const std::string compiler = "unknown compiler";
#endif
    return PlatformName() + ", " + compiler;
}

TVexoAboutForm::TVexoAboutForm(QWidget* owner) : QDialog(owner) {
    setObjectName("VexoAboutForm");
    setWindowTitle("About");
    // A fixed dialog with the system menu only.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                   Qt::WindowSystemMenuHint);
    // Must come before the labels are made: CentredLabel copies this font, and the title, version
    // and link fonts below are derived from it.
    setFont(DesignFont());
    setFixedSize(DesignSize(525, 352));

    ImageIcon = new QLabel(this);
    ImageIcon->setObjectName("ImageIcon");
    ImageIcon->setAlignment(Qt::AlignCenter);
    ImageIcon->setGeometry(DesignPx(25), DesignPx(20), DesignPx(80), DesignPx(80));

    lbTitle = CentredLabel(this, "lbTitle", 115, 20, 385, 40);
    QFont titleFont = font();
    titleFont.setBold(true);
    // Qt accepts only pixel sizes above zero, so a very small scale still gives 1.
    titleFont.setPixelSize(std::max(1, DesignPx(30)));
    lbTitle->setFont(titleFont);

    lbVersion = CentredLabel(this, "lbVersion", 115, 70, 385, 25);
    QFont bold = font();
    bold.setBold(true);
    lbVersion->setFont(bold);

    lbDescription = CentredLabel(this, "lbDescription", 25, 145, 475, 45);
    lbDescription->setWordWrap(true);

    lbWeb = CentredLabel(this, "lbWeb", 0, 225, 525, 25);
    QFont link = font();
    link.setUnderline(true);
    lbWeb->setFont(link);
    QPalette webPalette = lbWeb->palette();
    // The link colour comes from the palette's highlight colour instead of a fixed blue, so it
    // follows the active colour scheme.
    webPalette.setColor(QPalette::WindowText, webPalette.color(QPalette::Highlight));
    lbWeb->setPalette(webPalette);
    lbWeb->setCursor(Qt::PointingHandCursor);
    lbWeb->setText(Q(ProgramWebAddress()));
    // A QLabel has no clicked signal, so the dialog watches the label's events and eventFilter()
    // picks out the click.
    lbWeb->installEventFilter(this);

    lbBuild = CentredLabel(this, "lbBuild", 0, 255, 525, 25);
    // The subtitle and the build text together may not fit one line at every font size.
    lbBuild->setWordWrap(true);
    QPalette grey = lbBuild->palette();
    grey.setColor(QPalette::WindowText, QColor(128, 128, 128));
    lbBuild->setPalette(grey);

    btClose = new QPushButton("Close", this);
    btClose->setObjectName("btClose");
    btClose->setGeometry(DesignPx(200), DesignPx(298), DesignPx(125), DesignPx(38));
    btClose->setDefault(true);
    btClose->setAutoDefault(true);
    // Escape closes a QDialog with reject(); both end the box the same way.
    connect(btClose, &QPushButton::clicked, this, &QDialog::accept);
}

void TVexoAboutForm::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // A dialog that is hidden and shown again gets another show event; the labels are fitted for
    // the first one only.
    if (!FShown) {
        FShown = true;
        FormShow();
    }
}

// Acts when the left button is released over the link and returns true, which keeps that event
// from the label. Everything else takes the normal route.
bool TVexoAboutForm::eventFilter(QObject* watched, QEvent* event) {
    if (watched == lbWeb && event->type() == QEvent::MouseButtonRelease &&
        static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
        lbWebClick();
        return true;
    }
    return QDialog::eventFilter(watched, event);
}

void TVexoAboutForm::FormShow() {
    // The fixed size gives way only to a description that needs more lines.
    const QSize fixed = size();
    // setFixedSize() in the constructor made the minimum and maximum equal. Both limits have to be
    // lifted before the labels are fitted, or the window could not grow with them; the last line
    // then fixes whatever size results.
    setMinimumSize(0, 0);
    setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    resize(fixed);
    FitLabelHeight(lbDescription);
    FitLabelHeight(lbBuild);
    setFixedSize(size());
}

// QDialog sends Escape and the window's close button here, so exec() returns Accepted for them as
// well.
void TVexoAboutForm::reject() { accept(); }

// The caption itself is the address that is opened, so the label must keep the complete address as
// its text.
void TVexoAboutForm::lbWebClick() { QDesktopServices::openUrl(QUrl(lbWeb->text())); }

TVexoAboutForm* CreateAboutForm(QWidget* owner, const std::string& title, const std::string& description,
                                const std::string& subtitle, const std::string& version) {
    // Held by a smart pointer while it is filled, so an exception on the way frees the dialog.
    auto form = std::make_unique<TVexoAboutForm>(owner);
    form->setWindowTitle(Q("About " + title));
    form->lbTitle->setText(Q(title));
    form->lbDescription->setText(Q(description));
    form->lbVersion->setText(Q("Version " + (version.empty() ? std::string("not specified") : version)));
    const std::string build = BuildInfoText();
    // Subtitle "Sub" gives "Sub; " followed by the build text; an empty subtitle gives the build
    // text alone, without a separator.
    form->lbBuild->setText(Q(subtitle.empty() ? build : subtitle + "; " + build));
    const QSize box = form->ImageIcon->size();
    // The returned picture has no alpha channel, so the window colour is passed for blending the
    // icon's transparent parts. A null picture leaves the label empty.
    const QImage icon = ProgramIconBitmap(box.width(), box.height(), form->palette().color(QPalette::Window));
    if (!icon.isNull()) {
        // Centred; a larger picture is shrunk proportionally into the box.
        QPixmap pm = QPixmap::fromImage(icon);
        if (pm.width() > box.width() || pm.height() > box.height())
            pm = pm.scaled(box, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        form->ImageIcon->setPixmap(pm);
    }
    // Ownership passes to the caller. With an owner given, Qt would also delete the dialog along
    // with it, so the caller has to free it while the owner still exists.
    return form.release();
}

void ShowAboutBox(QWidget* owner, const std::string& title, const std::string& description,
                  const std::string& subtitle, const std::string& version) {
    std::unique_ptr<TVexoAboutForm> form(CreateAboutForm(owner, title, description, subtitle, version));
    form->exec();
}

void ShowModuleAbout(QWidget* owner) {
    ShowAboutBox(
        owner, "VexoIF",
        "Interferograms of optical systems (Bath interferometer in autocollimation or at the centre of "
        "curvature): FFT / PSI phase, unwrapping, Zernike, wavefront, Strehl, PSF, MTF.",
        "Companion of VexoRonchi, VexoRoddier, VexoFoucault and VexoSHartman", ExeFileVersion());
}

QWidget* CreateAboutFormForTour(QWidget* owner) {
    return CreateAboutForm(
        owner, SuiteProgramName(),
        "Optics evaluation suite: capture in VexoCapture, evaluation in VexoRonchi, VexoIF, "
        "VexoSHartman, VexoFoucault and VexoRoddier (layout check).",
        "Module of VexoAnalyser", "2.99.99.999");
}

namespace {
struct TAboutTourRegistration {
    // Runs during static initialisation, so the tour knows the dialog before main() starts. Among
    // objects with an init_priority, lower numbers are constructed first.
    TAboutTourRegistration() { RegisterGuiTourDialog("About", CreateAboutFormForTour); }
};
// After the calibration frames, before the protocol window (see the calibration dialog).
__attribute__((init_priority(60002))) TAboutTourRegistration gAboutTourRegistration;
}  // namespace

}  // namespace vexo
