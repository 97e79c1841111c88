-- Inventory revision 2 to 3: the audit log, under the table name the database maps "audit_log" to.
CREATE TABLE IF NOT EXISTS `{{audit_log}}`(`id` bigint primary key auto_increment,`action` varchar(32) not null,`detail` text,`created_at` datetime not null default CURRENT_TIMESTAMP);
/*OCEANBASE*//*!50000 CREATE INDEX `idx_{{audit_log}}_created_at` ON `{{audit_log}}`(`created_at` DESC);*/
/*MYSQL,MARIADB,TIDB*//*!50000 CREATE INDEX `idx_{{audit_log}}_created_at` ON `{{audit_log}}`(`created_at` ASC);*/
