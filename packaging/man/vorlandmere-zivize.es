.B vorlandmere\-zivize
ejecuta una orden de VorlandMere Antivirus y termina. Habla con el
servicio de protección
.BR vorlandmere\-dova (8)
por su socket de control; con
.B \-\-sin\-daemon
analiza, y lleva la cuarentena y el registro de eventos, con su propio
motor en su propio proceso. Sus textos siguen el idioma del usuario
.RB ( LANG ,
o
.BR VORLANDMERE_ANV_LANG );
las órdenes que ofrecen
.B \-\-json
escriben JSON en su lugar.
.PP
Cambiar la configuración, el firewall o los archivos de otro usuario
requiere root; todo usuario puede analizar lo que puede leer y ver el
estado.
@@
.SH ESTADO DE SALIDA
.TP
.B 0
La orden hizo lo que se le pidió y no encontró nada.
.TP
.B 1
Se encontraron amenazas o archivos bloqueados
.RB ( analizar ),
o la comprobación encontró algo
.RB ( rootkit ).
.TP
.B 2
Un error: la orden falló, un archivo o carpeta no se pudo recorrer ni
analizar, o no se aceptó la línea de órdenes.
.SH ARCHIVOS
.TP
.I /etc/vorlandmere/vorlandmere\-anv/vorlandmere\-anv.toml
La configuración, común a todos los programas del producto.
.TP
.I /usr/share/vorlandmere/vorlandmere\-anv/vorlandmere\-anv.toml
Los valores de fábrica, de los que el paquete crea la configuración cuando
no la hay.
.TP
.I /run/vorlandmere\-anv/vorlandmere\-dova.sock
El socket de control del servicio de protección.
.TP
.I /var/lib/vorlandmere/vorlandmere\-anv/quarantine/
La cuarentena cifrada.
.TP
.I /var/log/vorlandmere/vorlandmere\-anv/events.jsonl
El registro de eventos de seguridad.
.SH VÉASE TAMBIÉN
.BR vorlandmere\-dova (8),
.BR vorlandmere\-anv (1),
.BR vorlandmere\-bandeja (1),
.BR vorlandmere\-anv\-milter (8)
