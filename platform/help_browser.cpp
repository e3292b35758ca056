// The manual dialog and the About box.
#include "platform/help_browser.h"

#include <QDialogButtonBox>
#include <QFile>
#include <QFontMetrics>
#include <QIcon>
#include <QMessageBox>
#include <QPushButton>
#include <QTextBrowser>
#include <QTimer>
#include <QVBoxLayout>

#include "kiv/version.h"
#include "ui/manual.h"

namespace kiv {

// The manual comes from the program's Qt resources; if the resource cannot be opened the result is
// an empty string and the dialog shows no text instead of failing.
QString manual_html() {
    QFile file(QStringLiteral(":/kiv/manual.html"));
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QString::fromStdString(expand_manual(file.readAll().toStdString()));
}

HelpBrowser::HelpBrowser(const QString& section, QWidget* parent)
    : QDialog(parent), browser_(new QTextBrowser(this)), section_(section) {
    setWindowTitle(QStringLiteral("KiV Help"));
    setObjectName(QStringLiteral("help"));
    browser_->setOpenLinks(true);
    // Links inside the manual are followed in the browser itself; none is handed to the desktop to
    // open elsewhere.
    browser_->setOpenExternalLinks(false);
    browser_->setHtml(manual_html());
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    // Close emits rejected, so the dialog ends as a cancelled one.
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(browser_);
    layout->addWidget(buttons);
    // About 100 characters by 44 lines of the dialog font: the size follows the font, and with
    // it the display's scale.
    const QFontMetrics metrics(font());
    // Example: an average character of 7 pixels and a line of 16 pixels give a 700 × 704 dialog.
    resize(metrics.averageCharWidth() * 100, metrics.height() * 44);
    // Scrolled once the dialog is shown and its text laid out at its width.
    QTimer::singleShot(0, this, [this] { browser_->scrollToAnchor(section_); });
}

void show_manual(QWidget* parent, const QString& section) {
    // The dialog lives on the stack: exec() blocks until it is closed, and it is destroyed on
    // return.
    HelpBrowser help(section, parent);
    help.exec();
}

void show_about(QWidget* parent) {
    QMessageBox box(parent);
    box.setWindowTitle(QStringLiteral("About KiV"));
    box.setIconPixmap(QIcon(QStringLiteral(":/kiv/kiv.svg")).pixmap(64, 64));
    box.setTextFormat(Qt::RichText);
    // KIV_VERSION is joined to the neighbouring literals at compile time, so it must be a string
    // literal.
    box.setText(QStringLiteral("<p><b>KiV</b> " KIV_VERSION "</p>"
                               "<p>Simulation of epidemic transmission dynamics: a renewal SIR "
                               "model of 100,000 persons, with one-time and intermittent "
                               "interventions.</p>"
                               "<p>Copyright &copy; 2026 The KiV team.<br>"
                               "Free software under the MIT License: use, copy, change and "
                               "pass it on, keeping the copyright and licence notice. It comes "
                               "without any warranty.</p>"));
    box.setStandardButtons(QMessageBox::Ok);
    box.exec();
}

}  // namespace kiv
