#include "desktop/shell/orvel_main_window.h"

#include <QCloseEvent>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QStatusBar>
#include <QVBoxLayout>

#include "desktop/app/app_constants.h"
#include "desktop/shell/output_terminal.h"

namespace orvel::gui {

ORVELMainWindow::ORVELMainWindow(QWidget* parent) : QMainWindow(parent), runner_(this) {
    setup_ui();
    apply_theme();
    output_terminal_->log_info("ORVEL GUI initialized");
}

ORVELMainWindow::~ORVELMainWindow() { runner_.shut_down(); }

void ORVELMainWindow::setup_ui() {
    setWindowTitle(QString(APP_NAME) + " - " + APP_TITLE);
    setMinimumSize(WINDOW_MIN_WIDTH, WINDOW_MIN_HEIGHT);

    auto* central = new QWidget(this);
    auto* layout = new QVBoxLayout(central);
    layout->setSpacing(16);
    layout->setContentsMargins(20, 20, 20, 20);

    auto* output_group = new QGroupBox("Output", central);
    auto* output_layout = new QVBoxLayout(output_group);
    auto* buttons = new QHBoxLayout();
    buttons->addStretch();
    clear_button_ = new QPushButton("Clear", output_group);
    save_button_ = new QPushButton("Save Log", output_group);
    connect(clear_button_, &QPushButton::clicked, this, &ORVELMainWindow::clear_output);
    connect(save_button_, &QPushButton::clicked, this, &ORVELMainWindow::save_output);
    buttons->addWidget(clear_button_);
    buttons->addWidget(save_button_);
    output_layout->addLayout(buttons);
    output_terminal_ = new OutputTerminal(output_group, &theme_manager_);
    output_layout->addWidget(output_terminal_);
    layout->addWidget(output_group);

    url_input_ = new QLineEdit(this);
    url_input_->hide();

    setCentralWidget(central);
    statusBar()->showMessage("Ready");
}

void ORVELMainWindow::apply_theme() {
    setStyleSheet(theme_manager_.get_main_window_style());
    clear_button_->setStyleSheet(theme_manager_.get_button_style("small"));
    save_button_->setStyleSheet(theme_manager_.get_button_style("small"));
    output_terminal_->apply_theme();
}

void ORVELMainWindow::connect_from_protocol(const QString& url) {
    raise();
    activateWindow();
    showNormal();
    if (url.isEmpty()) return;
    current_sku_.reset();
    current_name_.reset();
    url_input_->setText(url);
    output_terminal_->log_info("Protocol handler: connecting to " + url);
    // The connect flow itself (connect_proxy) takes over from here.
}

void ORVELMainWindow::clear_output() { output_terminal_->clear_output(); }

void ORVELMainWindow::save_output() { output_terminal_->save_output(); }

void ORVELMainWindow::closeEvent(QCloseEvent* event) {
    runner_.shut_down();
    event->accept();
}

}  // namespace orvel::gui
