/*
 * Defines the JSON form of the telemetry records: detection records and the batch holding them,
 * pending samples, the preview and the delivery. Each type has a table_of specialisation with its
 * own static table, which is built on the first call and returned by reference afterwards. The
 * tables hold member pointers rather than data, so one table serves every object of its type.
 */
#include "vorlandmere/records/telemetry.hpp"

namespace vorlandmere::records::json {

template <>
const Record<DatoDeteccion>& table_of<DatoDeteccion>() {
    // Every member uses the default presence, unlike Status where some may be absent, so a new
    // entry here also changes what a reader demands from records written earlier.
    static const Record<DatoDeteccion> table{"detection record",
                                             Form::Object,
                                             {
                                                 member<&DatoDeteccion::sha256>("sha256"),
                                                 member<&DatoDeteccion::nombre>("nombre"),
                                                 member<&DatoDeteccion::categoria>("categoria"),
                                                 member<&DatoDeteccion::severidad>("severidad"),
                                                 member<&DatoDeteccion::version>("version"),
                                                 member<&DatoDeteccion::serie_firmas>("serie_firmas"),
                                                 member<&DatoDeteccion::fecha>("fecha"),
                                                 member<&DatoDeteccion::origen>("origen"),
                                             },
                                             "DatoDeteccion"};
    return table;
}

template <>
const Record<Lote>& table_of<Lote>() {
    // A batch is an object with the single key detecciones, not a bare array, so further keys can
    // be added without changing the outer shape.
    static const Record<Lote> table{"batch", Form::Object, {member<&Lote::detecciones>("detecciones")}, "Lote"};
    return table;
}

template <>
const Record<MuestraPendiente>& table_of<MuestraPendiente>() {
    static const Record<MuestraPendiente> table{"pending sample",
                                                Form::Object,
                                                {
                                                    member<&MuestraPendiente::sha256>("sha256"),
                                                    member<&MuestraPendiente::bytes>("bytes"),
                                                },
                                                "MuestraPendiente"};
    return table;
}

template <>
const Record<Vista>& table_of<Vista>() {
    // Listing the fields here is what puts them in the JSON: a field added to Vista alone is
    // neither written nor read.
    static const Record<Vista> table{"telemetry preview",
                                     Form::Object,
                                     {
                                         member<&Vista::datos_activados>("datos_activados"),
                                         member<&Vista::muestras_activadas>("muestras_activadas"),
                                         member<&Vista::destino>("destino"),
                                         member<&Vista::intervalo_minutos>("intervalo_minutos"),
                                         member<&Vista::pendiente>("pendiente"),
                                         member<&Vista::muestras_pendientes>("muestras_pendientes"),
                                     },
                                     "Vista"};
    return table;
}

template <>
const Record<Entrega>& table_of<Entrega>() {
    // This table and the one for Lote both use the key detecciones, which cannot clash because
    // names need to be unique only within one table.
    static const Record<Entrega> table{"delivery",
                                       Form::Object,
                                       {
                                           member<&Entrega::detecciones>("detecciones"),
                                           member<&Entrega::muestras>("muestras"),
                                       },
                                       "Entrega"};
    return table;
}

}  // namespace vorlandmere::records::json
