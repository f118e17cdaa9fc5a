#pragma once

#include <QWidget>

// The app's home screen. Its tabs and navigation bar are added by later screens; for now
// it is an empty page in the app's background colour.
class MainScreen : public QWidget {
    Q_OBJECT
public:
    explicit MainScreen(QWidget *parent = nullptr);
};
