// TMsgDlg, the system's own modal message box: a message with the icon of its type, Russian
// buttons and, for errors, details that unfold under ">>" and copy with Ctrl+C. Its size follows
// the text: a short message gets a compact centred box, a long one grows to a third of the work
// area and then scrolls. The class operations create, show, release and give the modal result
// (mr...).
#pragma once

#include <QDialog>
#include <exception>
#include <string>
#include <vector>

#include "client/kernel/base/user_interface.h"
#include "client/ui/action_link.h"

class QAction;
class QLabel;
class QTextEdit;
class QPushButton;
class QWidget;

namespace sarnol {

class TMsgDlg : public QDialog {
 public:
  TMsgDlg();

  static int ShowDlg(TMsgDlgType dlg_type, QObject* sender, const std::string& msg,
                     const std::string& info, TMsgDlgButtons buttons);
  static int ShowConfirmation(QObject* sender, const std::string& msg, TMsgDlgButtons buttons);
  static int ShowInformation(QObject* sender, const std::string& msg, TMsgDlgButtons buttons);
  static int ShowWarning(QObject* sender, const std::string& msg, TMsgDlgButtons buttons);
  // An error dialog built from the error: the message and details of an error document carried by
  // a COM error, the Msg and AlterMsg of an ENError, or the message of any other error.
  static void ShowException(QObject* sender, const std::exception& e);
  // The message and details ShowException shows for the error.
  static std::pair<std::string, std::string> ExceptionTexts(const std::exception& e);

  const std::string& DlgMessage() const { return FMsg; }
  void SetDlgMessage(std::string value) { FMsg = std::move(value); }
  const std::string& Info() const { return FInfo; }
  void SetInfo(std::string value) { FInfo = std::move(value); }
  TMsgDlgType DlgType() const { return FDlgType; }
  void SetDlgType(TMsgDlgType value) { FDlgType = value; }
  TMsgDlgButtons DlgBtns() const { return FBtns; }
  void SetDlgBtns(TMsgDlgButtons value) { FBtns = value; }
  int InitWidth() const { return FInitWidth; }

  // Prepares the dialog for its message, details, type and buttons; always true.
  bool Init();

  // n pixels at 120 pixels per inch, in the form's pixels per inch.
  int ScaleValue(int n) const;

  // The texts ">>"/"<<" unfold and fold, and Ctrl+C copies.
  void actShowInfoExecute();
  void actHideInfoExecute();
  void actCopyInfoExecute();

  // The controls, for those who look at the dialog from outside (tests, screenshots).
  QWidget* pnlTop() const { return pnlTop_; }
  QWidget* pnlIcon() const { return pnlIcon_; }
  QLabel* imgIcon() const { return imgIcon_; }
  QWidget* pnlMsg() const { return pnlMsg_; }
  QTextEdit* memMsg() const { return memMsg_; }
  QWidget* pnlInfoBtns() const { return pnlInfoBtns_; }
  QPushButton* btnOk() const { return btnOk_; }
  QPushButton* btnInfo() const { return btnInfo_; }
  QWidget* pnlButtons() const { return pnlButtons_; }
  QWidget* pnlInfo() const { return pnlInfo_; }
  QTextEdit* memInfo() const { return memInfo_; }
  QAction* actShowInfo() const { return actShowInfo_; }
  // The buttons of the set, from left to right.
  const std::vector<QPushButton*>& Buttons() const { return buttons_; }

 protected:
  void reject() override;
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // Margins of memMsg inside pnlMsg; the top one centres a short message vertically.
  struct Margins {
    int left, top, right, bottom;
  };

  void PreparePanels();
  void LayoutMessage();
  void PrepareInfo();
  void CreateButtons();
  void UpdateHeight();
  void SetIcon();
  void AfterShow();
  void ApplyErrorLimits();
  void ClearSizeLimits();
  // The rectangle the text needs in the control's font: broken at words to the width when it is at
  // least 1, only at its own line breaks otherwise.
  static QSize MeasureText(const QTextEdit* control, const std::string& text, int width);
  // The client size; a fixed border keeps the user from changing it.
  void SetClientSize(int width, int height);
  // Places the panels as their alignment says: pnlTop, pnlButtons and pnlInfo from the top, the
  // last filling the rest while it is shown; the panels inside pnlTop left, right and filling.
  void Realign();
  int WorkAreaHeight() const;
  int ScrollBarSize() const;
  int NonClientHeight() const;
  int NonClientWidth() const;
  static void HideCaret(QTextEdit* memo);

  std::string FMsg;
  std::string FInfo;
  TMsgDlgType FDlgType = mtCustom;
  TMsgDlgButtons FBtns = 0;
  int FInitWidth = 0;

  QWidget* pnlTop_;
  QWidget* pnlIcon_;
  QLabel* imgIcon_;
  QWidget* pnlMsg_;
  QTextEdit* memMsg_;
  QWidget* pnlInfoBtns_;
  QPushButton* btnOk_;
  QPushButton* btnInfo_;
  QWidget* pnlButtons_;
  QWidget* pnlInfo_;
  QTextEdit* memInfo_;
  QAction* actShowInfo_;
  QAction* actHideInfo_;
  QAction* actCopyInfo_;
  std::vector<QPushButton*> buttons_;
  ActionLink info_link_;

  Margins msg_margins_{5, 5, 5, 5};
  // pnlInfo fills the rest of the form while it is shown; its height is kept while it is hidden.
  bool info_fills_ = false;
  bool sizeable_ = false;
};

}  // namespace sarnol
