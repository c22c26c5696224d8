#pragma once

#include <QMetaObject>
#include <QObject>
#include <QString>

#include <functional>

namespace pontavo {

// A model's one-line status as a view reads it: the text now, and a way to hear its changes.
// Made from any model with `status()` and a `statusChanged` signal, so a view that shows only
// the status needs nothing else of the model.
struct StatusLine {
    std::function<QString()> text;
    std::function<QMetaObject::Connection(QObject* receiver, std::function<void()> changed)> watch;

    template<typename Model>
    static StatusLine of(Model& model) {
        return StatusLine{
            .text = [&model] { return QString(model.status()); },
            .watch = [&model](QObject* receiver, std::function<void()> changed) {
                return QObject::connect(&model, &Model::statusChanged, receiver, std::move(changed));
            },
        };
    }
};

} // namespace pontavo
