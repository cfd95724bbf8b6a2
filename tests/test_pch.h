// Headers nearly every test reads, compiled once per test program.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#if defined(QT_CORE_LIB)
#include <QByteArray>
#include <QCoreApplication>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QVariant>
#endif
#if defined(QT_NETWORK_LIB)
#include <QHostAddress>
#include <QTcpSocket>
#include <QUdpSocket>
#endif
#if defined(QT_WIDGETS_LIB)
#include <QApplication>
#include <QWidget>
#endif
