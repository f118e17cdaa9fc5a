#pragma once

#include <QLineEdit>

class QAction;

// A search input with a search icon in front and a clear button at the end while it holds text.
class SearchField : public QLineEdit {
    Q_OBJECT
public:
    explicit SearchField(QWidget *parent = nullptr);
    QAction *clearAction() const { return m_clear; }

private:
    QAction *m_clear;
};
