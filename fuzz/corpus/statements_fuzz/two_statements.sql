INSERT INTO license_qzconf (LISCID, IPADDR) VALUES (7001, '198.51.100.7');
UPDATE license_ipdata SET publicip = 'x;y' WHERE id = 3; /* ls:host */