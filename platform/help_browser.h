// The manual bundled with the program, shown in a dialog of its own, and the About box.
#pragma once

#include <QDialog>
#include <QString>

class QTextBrowser;
class QWidget;

namespace kiv {

// A modal dialog showing the manual, scrolled to one of its sections.
class HelpBrowser : public QDialog {
    Q_OBJECT

public:
    HelpBrowser(const QString& section, QWidget* parent);

    QTextBrowser* browser() const { return browser_; }
    // The section it was opened at.
    const QString& section() const { return section_; }

private:
    QTextBrowser* browser_;
    QString section_;
};

// The manual's HTML with its parameter tables filled in.
QString manual_html();

// Opens the manual at `section` (an anchor of the manual) over `parent` and returns when it
// is closed.
void show_manual(QWidget* parent, const QString& section);

// The About box: the program's name and purpose, its version and its licence.
void show_about(QWidget* parent);

}  // namespace kiv
