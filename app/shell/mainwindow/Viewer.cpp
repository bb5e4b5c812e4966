#include "Viewer.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QScreen>
#include <QVBoxLayout>
#include <QWindowStateChangeEvent>

#include "PrivateMessages.h"

TmdiViewer::TmdiViewer(QWidget *parent) : vcl::TForm(parent) {
  setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMaximizeButtonHint |
                 Qt::WindowCloseButtonHint);
  auto *layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  m_property = new TfmMpegProperty(this);
  layout->addWidget(m_property);
  resize(640, 480);
  if (QScreen *screen = QGuiApplication::primaryScreen())
    move(screen->availableGeometry().center() - rect().center());
  SetMessageHandler([this](vcl::TMessage &message) {
    if (message.Msg == DM_SHOWFILEPROPERTY || message.Msg == DM_TOGGLEFULLSCREEN)
      return m_property->HandleMessage(message);
    return false;
  });
}

void TmdiViewer::changeEvent(QEvent *event) {
  vcl::TForm::changeEvent(event);
  if (event->type() != QEvent::WindowStateChange || m_switching) return;
  // Maximise (and restore) switch the view's full screen instead.
  auto *change = static_cast<QWindowStateChangeEvent *>(event);
  const bool maximizedNow = windowState() & Qt::WindowMaximized;
  const bool maximizedBefore = change->oldState() & Qt::WindowMaximized;
  if (maximizedNow == maximizedBefore) return;
  m_switching = true;
  setWindowState(change->oldState());
  vcl::SendMessageW(Handle(), DM_TOGGLEFULLSCREEN, 0, 0);
  m_switching = false;
}

void TmdiViewer::keyPressEvent(QKeyEvent *event) {
  // Esc leaves full screen first, as it does in the player itself; only a
  // window that is not full screen closes on it.
  TMpegPlayer *player = m_property->mpPlayer;
  if (event->key() == Qt::Key_Escape && player && player->GetFullScreen()) {
    player->SetFullScreen(false);
    event->accept();
    return;
  }
  vcl::TForm::keyPressEvent(event);
}
